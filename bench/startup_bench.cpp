// Start-up benchmark: time from process start to the start page's load event,
// and the host process's peak resident memory at that moment, for the
// application and for a bare WebKitGTK window that serves the same bytes from
// memory (the floor of this platform). Runs both alternately and prints the
// medians and their ratio.
//
//   startup_bench [rounds]      (needs a display: xvfb-run -a startup_bench)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/asset_origin.h"
#include "platform/window/main_window.h"
#include "shell/asset_resolver.h"
#include "shell/asset_table.h"
#include "shell/startup.h"

namespace {

using namespace vantrel;

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Child side: one line "loaded <monotonic ns> <peak RSS kB>" when the start page has loaded.
void report_loaded() {
    std::printf("loaded %lld %ld\n", monotonic_ns(), peak_rss_kb());
    std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer done) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    report_loaded();
    (*static_cast<std::function<void()>*>(done))();
}

int run_application() {
    std::function<void()> done;
    auto builder = shell::assemble_application();
    builder.setup([&](platform::Application& app) -> platform::Status {
        done = [&app] { app.exit(0); };
        g_signal_connect(app.main_window()->web_view(), "load-changed", G_CALLBACK(on_load_changed), &done);
        return {};
    });
    return shell::run_desktop(std::move(builder));
}

struct MemoryFile {
    std::string type;
    std::string body;
};

void serve_from_memory(WebKitURISchemeRequest* request, gpointer data) {
    const auto& files = *static_cast<std::map<std::string, MemoryFile>*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    auto found = files.find(path == "/" ? "/index.html" : path);
    if (found == files.end()) found = files.find("/index.html");
    GInputStream* stream = g_memory_input_stream_new_from_data(found->second.body.data(),
                                                                static_cast<gssize>(found->second.body.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(found->second.body.size()),
                                     found->second.type.c_str());
    g_object_unref(stream);
}

int run_bare_window() {
    std::map<std::string, MemoryFile> files;
    for (const auto& file : shell::embedded_interface().files) {
        auto body = shell::decompress(file.compressed);
        if (body) files[std::string(file.key)] = {shell::content_type_of(file.key, *body), std::move(body).value()};
    }
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) return 101;
    WebKitWebContext* context = webkit_web_context_new();
    const std::string scheme(platform::asset_scheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_from_memory, &files, nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view);
    std::function<void()> done = [] { gtk_main_quit(); };
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &done);
    const std::string start = std::string(platform::asset_origin) + "/";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

struct Sample {
    double milliseconds;
    double megabytes;
};

bool measure(const char* self, const char* mode, Sample& sample) {
    gchar* argv[] = {const_cast<gchar*>(self), const_cast<gchar*>(mode), nullptr};
    gchar* output = nullptr;
    gint status = 0;
    const long long started = monotonic_ns();
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &output, nullptr,
                      &status, nullptr)) {
        return false;
    }
    long long loaded = 0;
    long rss = 0;
    const bool ok = std::sscanf(output, "loaded %lld %ld", &loaded, &rss) == 2;
    g_free(output);
    sample = {static_cast<double>(loaded - started) / 1e6, static_cast<double>(rss) / 1024.0};
    return ok;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int drive(const char* self, int rounds) {
    std::vector<double> app_ms, bare_ms, app_mb, bare_mb;
    Sample sample{};
    // One unmeasured run of each warms the file cache.
    if (!measure(self, "--bare", sample) || !measure(self, "--app", sample)) {
        std::fprintf(stderr, "startup_bench: a run did not reach the load event (is there a display?)\n");
        return 1;
    }
    for (int round = 0; round < rounds; ++round) {
        for (const char* mode : {"--app", "--bare"}) {
            if (!measure(self, mode, sample)) {
                std::fprintf(stderr, "startup_bench: %s did not reach the load event\n", mode);
                return 1;
            }
            const bool app = std::string(mode) == "--app";
            (app ? app_ms : bare_ms).push_back(sample.milliseconds);
            (app ? app_mb : bare_mb).push_back(sample.megabytes);
        }
    }
    auto best = [](const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); };
    auto row = [](const char* what, const char* unit, double app, double bare) {
        std::printf("%-44s %10.1f %s %10.1f %s   %.3f\n", what, app, unit, bare, unit, app / bare);
    };
    std::printf("%d runs each, alternating                     application    bare window   ratio\n", rounds);
    row("process start to load event, median", "ms", median(app_ms), median(bare_ms));
    row("process start to load event, best", "ms", best(app_ms), best(bare_ms));
    row("peak RSS of the host process, median", "MB", median(app_mb), median(bare_mb));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--app") return run_application();
    if (mode == "--bare") return run_bare_window();
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: startup_bench [rounds]\n");
        return 2;
    }
    return drive("/proc/self/exe", rounds);
}
