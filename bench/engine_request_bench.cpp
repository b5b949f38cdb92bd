// Engine-request benchmark: time from launching the application to the first
// requests that an engine already running receives, next to the start page's
// load event in the same runs. The engine is the stand-in, started once with
// its own data folder and --log-requests, so that it reports when each request
// arrives. Two requests are timed:
//   - the shell's health probe (GET /v1/operations), made as soon as the page
//     invokes engine_connect;
//   - the page's first request for setup.status (its pre-flight), the first
//     thing that the page itself asks of the engine.
// Each round runs the application twice: this program in application mode,
// which is the application with a listener that reports the load event, and
// then the executable as it ships (build/app/vantrel-desktop unless another is
// named), which reports nothing of its own. Prints the medians.
//
//   engine_request_bench [rounds [executable]]   (needs a display: xvfb-run -a engine_request_bench)
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/window/main_window.h"
#include "shell/startup.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

// Both sides stamp with the wall clock: the stand-in is a separate program.
double wall_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("loaded %.3f\n", wall_clock_ms());
    std::fflush(stdout);
}

// The application as vantrel-desktop runs it, plus the load-event report. It
// keeps running until the driver stops it.
int run_application() {
    auto builder = shell::assemble_application();
    builder.setup([](platform::Application& app) -> platform::Status {
        g_signal_connect(app.main_window()->web_view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
        return {};
    });
    return shell::run_desktop(std::move(builder));
}

// A child process whose standard output is read line by line.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment) {
        std::vector<gchar*> args;
        for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
        args.push_back(nullptr);
        gchar** environment = g_get_environ();
        for (const auto& setting : extra_environment) {
            const auto equals = setting.find('=');
            environment = g_environ_setenv(environment, setting.substr(0, equals).c_str(),
                                           setting.substr(equals + 1).c_str(), TRUE);
        }
        GError* error = nullptr;
        // A process group of its own, so that stopping it also stops the web
        // view's helper processes.
        const auto own_group = [](gpointer) { setpgid(0, 0); };
        started_ = g_spawn_async_with_pipes(nullptr, args.data(), environment,
                                            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                                                     G_SPAWN_STDERR_TO_DEV_NULL),
                                            own_group, nullptr, &pid_, nullptr, &output_, nullptr, &error);
        g_strfreev(environment);
        if (!started_) {
            std::fprintf(stderr, "engine_request_bench: cannot start %s: %s\n", argv[0].c_str(), error->message);
            g_error_free(error);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return started_; }
    int output() const { return output_; }

    // Reads what is available; false at the end of the output.
    bool read_available(const std::function<void(const std::string&)>& on_line) {
        char buffer[4096];
        const ssize_t count = read(output_, buffer, sizeof buffer);
        if (count <= 0) return count < 0 && errno == EINTR;
        pending_.append(buffer, static_cast<size_t>(count));
        for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            on_line(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return true;
    }

    void stop() {
        if (!started_) return;
        started_ = false;
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        g_spawn_close_pid(pid_);
        close(output_);
    }

private:
    bool started_ = false;
    GPid pid_{};
    int output_ = -1;
    std::string pending_;
};

struct Request {
    double arrival_ms;
    std::string method;
    std::string path;
};

std::optional<Request> parse_request(const std::string& line) {
    char method[16] = {};
    char path[512] = {};
    double arrival = 0;
    if (std::sscanf(line.c_str(), "request %lf %15s %511s", &arrival, method, path) != 3) return std::nullopt;
    return Request{arrival, method, path};
}

struct Run {
    std::optional<double> load_event_ms;  // only in application mode
    double first_request_ms = 0;
    double setup_status_ms = 0;
};

// Launches one application and waits for the page's setup.status request (and
// in application mode for the load event); times are from the launch.
std::optional<Run> measure(Child& engine, const std::vector<std::string>& argv, bool reports_load,
                           const std::string& data_home) {
    const double launched = wall_clock_ms();
    Child app(argv, {"XDG_DATA_HOME=" + data_home});
    if (!app.started()) return std::nullopt;
    Run run;
    std::optional<double> first_request, setup_status;
    const auto on_engine_line = [&](const std::string& line) {
        const auto request = parse_request(line);
        // Lines of a previous run that were still in the pipe came before this launch.
        if (!request || request->arrival_ms < launched) return;
        if (!first_request && request->method == "GET" && request->path == "/v1/operations") {
            first_request = request->arrival_ms;
        }
        if (!setup_status && request->path == "/v1/operations/setup.status") setup_status = request->arrival_ms;
    };
    const auto on_app_line = [&](const std::string& line) {
        double loaded = 0;
        if (std::sscanf(line.c_str(), "loaded %lf", &loaded) == 1) run.load_event_ms = loaded - launched;
    };
    const double give_up = launched + 20'000;
    bool app_open = reports_load;
    while (!setup_status || (reports_load && !run.load_event_ms)) {
        const double left = give_up - wall_clock_ms();
        if (left <= 0) return std::nullopt;
        pollfd watched[2] = {{engine.output(), POLLIN, 0}, {app.output(), POLLIN, 0}};
        if (poll(watched, app_open ? 2 : 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::nullopt;
        if (watched[0].revents && !engine.read_available(on_engine_line)) return std::nullopt;
        if (app_open && watched[1].revents && !app.read_available(on_app_line)) app_open = false;
    }
    if (!first_request) return std::nullopt;
    run.first_request_ms = *first_request - launched;
    run.setup_status_ms = *setup_status - launched;
    return run;
}

// Reads the engine's lines until it has had no request for a while: what a
// stopped run still had on the way arrives before the next launch.
void wait_for_quiet(Child& engine) {
    for (;;) {
        pollfd watched{engine.output(), POLLIN, 0};
        if (poll(&watched, 1, 500) <= 0) return;
        if (!engine.read_available([](const std::string&) {})) return;
    }
}

// Starts the stand-in and waits until it has written its discovery file.
bool wait_for_discovery(Child& engine, const fs::path& discovery_file) {
    const double give_up = wall_clock_ms() + 20'000;
    while (!fs::exists(discovery_file)) {
        if (wall_clock_ms() > give_up) return false;
        pollfd watched{engine.output(), POLLIN, 0};
        if (poll(&watched, 1, 50) > 0 && !engine.read_available([](const std::string&) {})) return false;
    }
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int drive(const std::string& self, int rounds, const std::string& executable) {
    gchar* made = g_dir_make_tmp("vantrel-bench-XXXXXX", nullptr);
    if (!made) return 1;
    const fs::path data_home = made;
    g_free(made);
    int status = 0;
    {
        Child engine({VANTREL_NODE_EXECUTABLE, VANTREL_STANDIN_SCRIPT, "--log-requests"},
                     {"XDG_DATA_HOME=" + data_home.string()});
        if (!engine.started() || !wait_for_discovery(engine, data_home / "Vantrel" / "engine.json")) {
            std::fprintf(stderr, "engine_request_bench: the engine stand-in did not start\n");
            status = 1;
        }
        std::vector<double> load, first_request, setup_status, shipped_first_request, shipped_setup_status;
        // One unmeasured run of each warms the file cache.
        for (int round = -1; status == 0 && round < rounds; ++round) {
            const auto measured = measure(engine, {self, "--app"}, true, data_home.string());
            wait_for_quiet(engine);
            const auto shipped = measure(engine, {executable}, false, data_home.string());
            wait_for_quiet(engine);
            if (!measured || !shipped) {
                std::fprintf(stderr, "engine_request_bench: a run did not reach the page's setup.status request"
                                     " (is there a display?)\n");
                status = 1;
            } else if (round >= 0) {
                load.push_back(*measured->load_event_ms);
                first_request.push_back(measured->first_request_ms);
                setup_status.push_back(measured->setup_status_ms);
                shipped_first_request.push_back(shipped->first_request_ms);
                shipped_setup_status.push_back(shipped->setup_status_ms);
            }
        }
        if (status == 0) {
            const auto row = [](const char* what, double value) { std::printf("%-58s %8.1f ms\n", what, value); };
            std::printf("%d runs each, medians from launch\n", rounds);
            row("application mode: load event", median(load));
            row("application mode: the shell's health probe (engine_connect)", median(first_request));
            row("application mode: the page's first setup.status request", median(setup_status));
            std::vector<double> after_load(setup_status.size());
            for (size_t i = 0; i < after_load.size(); ++i) after_load[i] = setup_status[i] - load[i];
            row("application mode: setup.status after the load event", median(after_load));
            row("vantrel-desktop: the shell's health probe (engine_connect)", median(shipped_first_request));
            row("vantrel-desktop: the page's first setup.status request", median(shipped_setup_status));
        }
    }
    fs::remove_all(data_home);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--app") return run_application();
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: engine_request_bench [rounds [executable]]\n");
        return 2;
    }
    return drive("/proc/self/exe", rounds, argc > 2 ? argv[2] : VANTREL_APPLICATION);
}
