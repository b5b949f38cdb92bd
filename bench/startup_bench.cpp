// Start-up benchmark: the application against a bare WebKitGTK window that
// serves the same interface through the same scheme, with the same engine
// polling (a stand-in bridge answers engine_connect), all with the
// JavaScriptCore JIT off as the application runs its page; the bare window
// once with its web process in WebKit's sandbox (as the application runs it
// where it can) and once without. Launches them alternately against one engine
// stand-in and prints the medians of:
// - time from process start to the start page's load event;
// - peak resident memory of the host process at that moment;
// - private memory (Private_Clean + Private_Dirty) 5 s after the load event,
//   per process (host, WebKit network process, WebKit web process, the
//   sandbox's D-Bus proxy and its bubblewrap processes) and for the process
//   tree.
//
//   startup_bench [rounds]      (needs a display: xvfb-run -a startup_bench)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench/bench_support.h"
#include "platform/window/main_window.h"
#include "shell/startup.h"

namespace {

using namespace vantrel;

long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Child side: one line "loaded <monotonic ms> <peak RSS kB>" when the start
// page has loaded; the process then runs on until the driver stops it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("loaded %.3f %ld\n", bench::monotonic_ms(), peak_rss_kb());
    std::fflush(stdout);
}

int run_application() {
    auto builder = shell::assemble_application();
    builder.setup([](platform::Application& app) -> platform::Status {
        g_signal_connect(app.main_window()->web_view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
        return {};
    });
    return shell::run_desktop(std::move(builder));
}

int run_bare_window(bool sandboxed) {
    if (!gtk_init_check(nullptr, nullptr)) return 101;
    WebKitWebView* view = bench::open_bare_window(bench::embedded_interface_files(), sandboxed);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_main();
    return 0;
}

constexpr double settle_ms = 5000;

// The processes a figure is given for, by command name; the rest of the tree
// counts in its total only.
const std::vector<std::pair<std::string, std::string>> process_kinds = {{"host", ""},
                                                                        {"network process", "WebKitNetworkPr"},
                                                                        {"web process", "WebKitWebProces"},
                                                                        {"D-Bus proxy", "xdg-dbus-proxy"},
                                                                        {"bubblewrap (all)", "bwrap"}};

// The launches compared, by the option that starts each, in table order.
const std::vector<const char*> modes = {"--app", "--bare-sandboxed", "--bare"};

struct Sample {
    double milliseconds = 0;
    double peak_megabytes = 0;
    std::map<std::string, double> private_megabytes;  // by process kind, and "tree"
};

bool measure(const std::string& self, const char* mode, const std::string& data_home, Sample& sample) {
    const double started = bench::monotonic_ms();
    bench::Child child({self, mode}, {data_home});
    if (!child.started()) return false;
    double loaded = 0;
    long rss = 0;
    for (;;) {
        auto line = child.read_line(20'000);
        if (!line) return false;
        if (std::sscanf(line->c_str(), "loaded %lf %ld", &loaded, &rss) == 2) break;
    }
    sample.milliseconds = loaded - started;
    sample.peak_megabytes = static_cast<double>(rss) / 1024.0;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(loaded + settle_ms - bench::monotonic_ms()));
    sample.private_megabytes.clear();
    for (const auto& process : bench::process_tree(child.pid())) {
        const double megabytes = static_cast<double>(bench::private_kilobytes(process.pid)) / 1024.0;
        sample.private_megabytes["tree"] += megabytes;
        for (const auto& [kind, name] : process_kinds) {
            if (process.pid == child.pid() ? kind == "host" : (!name.empty() && process.name == name)) {
                sample.private_megabytes[kind] += megabytes;
            }
        }
    }
    return true;
}

int drive(const std::string& self, int rounds) {
    bench::EngineStandin engine;
    if (!engine.running()) {
        std::fprintf(stderr, "startup_bench: the engine stand-in did not start\n");
        return 1;
    }
    std::map<std::string, std::vector<Sample>> samples;
    Sample sample;
    // One unmeasured run of each warms the file cache.
    for (int round = -1; round < rounds; ++round) {
        for (const char* mode : modes) {
            if (!measure(self, mode, engine.data_home_setting(), sample)) {
                std::fprintf(stderr, "startup_bench: %s did not reach the load event (is there a display?)\n", mode);
                return 1;
            }
            if (round >= 0) samples[mode].push_back(sample);
        }
    }
    const auto column = [&](const char* mode, const std::function<double(const Sample&)>& value) {
        std::vector<double> values;
        for (const auto& one : samples[mode]) values.push_back(value(one));
        return values;
    };
    // The sandbox's cost: the sandboxed bare window over the other.
    const auto row = [&](const std::string& what, const char* unit, const std::function<double(const Sample&)>& value) {
        std::vector<double> medians;
        for (const char* mode : modes) medians.push_back(bench::median(column(mode, value)));
        std::printf("%-48s %9.1f %s %9.1f %s %9.1f %s %+9.1f %s\n", what.c_str(), medians[0], unit, medians[1], unit,
                    medians[2], unit, medians[1] - medians[2], unit);
    };
    std::printf(
        "%d runs each, alternating, medians            application  bare, sandbox     bare window  sandbox cost\n",
        rounds);
    row("process start to load event", "ms", [](const Sample& s) { return s.milliseconds; });
    row("peak RSS of the host process at the load event", "MB", [](const Sample& s) { return s.peak_megabytes; });
    for (const auto& [kind, name] : process_kinds) {
        row("private memory at load + 5 s: " + kind, "MB", [kind](const Sample& s) {
            return s.private_megabytes.contains(kind) ? s.private_megabytes.at(kind) : 0.0;
        });
    }
    row("private memory at load + 5 s: process tree", "MB",
        [](const Sample& s) { return s.private_megabytes.at("tree"); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--app") return run_application();
    if (mode == "--bare") return run_bare_window(false);
    if (mode == "--bare-sandboxed") return run_bare_window(true);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: startup_bench [rounds]\n");
        return 2;
    }
    return drive("/proc/self/exe", rounds);
}
