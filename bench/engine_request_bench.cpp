// Engine-request benchmark: time from launching the application to the first
// requests that an engine already running receives, next to the start page's
// load event in the same runs. The engine is the stand-in, started once with
// its own data folder and --log-requests, so that it reports when each request
// arrives. Two requests are timed:
//   - the shell's health probe (GET /v1/operations), made as the application
//     starts (the page's first engine_connect takes its answer);
//   - the page's first request for setup.status (its pre-flight), the first
//     thing that the page itself asks of the engine.
// Each round runs the application three times: this program in application
// mode, which is the application with a listener that reports the load event
// and, from the page's own timeline, where the time after it goes (engine_connect
// sent through the bridge and answered, unless the start page's document asked it
// before any script of the page ran, and the setup.status request made), then the executable as it ships
// (build/app/vantrel-desktop unless another is named), which reports nothing of its own, as it runs (its page without
// the JavaScriptCore JIT) and with the JIT on (JSC_useJIT=1 in its environment, which it leaves as it is). A fourth
// run has no engine running: the executable launches the one in its resources (the stand-in, which logs when
// each request arrives through VANTREL_STANDIN_REQUEST_LOG), and that engine is stopped afterwards. Prints the
// medians.
//
//   engine_request_bench [rounds [executable]]   (needs a display: xvfb-run -a engine_request_bench)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "platform/window/main_window.h"
#include "shell/startup.h"

namespace {

using namespace vantrel;
using bench::Child;
using bench::wall_clock_ms;

// Records in the page when each bridge command leaves it and when its answer
// is back, by wrapping the bridge's message channel (which the bridge looks up
// at each call).
constexpr const char* channel_marks_script = R"js((() => {
  const channel = window.webkit?.messageHandlers?.vantrelHost;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  window.__benchMarks = {};
  const mark = (name) => { window.__benchMarks[name] ??= performance.now(); };
  channel.postMessage = (text) => {
    const command = JSON.parse(text).command;
    mark('sent ' + command);
    return post(text).then((answer) => { mark('answered ' + command); return answer; });
  };
})();)js";

// Once the page has had the answer to its first setup.status request: its
// timeline as wall-clock times in milliseconds, else "".
constexpr const char* timeline_script = R"js((() => {
  const status = performance.getEntriesByType('resource').find((entry) => entry.name.endsWith('/v1/operations/setup.status'));
  const navigation = performance.getEntriesByType('navigation')[0];
  if (!status || !navigation) return '';
  const at = (time) => performance.timeOrigin + time;
  const marks = window.__benchMarks ?? {};
  return JSON.stringify({
    load: at(navigation.loadEventStart),
    parsed: at(navigation.domContentLoadedEventEnd),
    sent: marks['sent engine_connect'] === undefined ? null : at(marks['sent engine_connect']),
    answered: marks['answered engine_connect'] === undefined ? null : at(marks['answered engine_connect']),
    fetched: at(status.startTime),
  });
})())js";

void ask_for_timeline(WebKitWebView* view);

void on_timeline(GObject* view, GAsyncResult* result, gpointer) {
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    char* text = value != nullptr && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    if (text != nullptr && *text != '\0') {
        std::printf("timeline %s\n", text);
        std::fflush(stdout);
    } else {
        ask_for_timeline(WEBKIT_WEB_VIEW(view));
    }
    g_free(text);
    if (value != nullptr) g_object_unref(value);
}

void ask_for_timeline(WebKitWebView* view) {
    g_timeout_add(
        50,
        [](gpointer view) -> gboolean {
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), timeline_script, -1, nullptr, nullptr, nullptr,
                                                on_timeline, nullptr);
            return G_SOURCE_REMOVE;
        },
        view);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("loaded %.3f\n", wall_clock_ms());
    std::fflush(stdout);
    ask_for_timeline(view);
}

// The application as vantrel-desktop runs it, plus the load-event report and
// the page's timeline. It keeps running until the driver stops it.
int run_application() {
    auto builder = shell::assemble_application();
    builder.setup([](platform::Application& app) -> platform::Status {
        WebKitWebView* view = app.main_window()->web_view();
        WebKitUserScript* marks = webkit_user_script_new(channel_marks_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), marks);
        webkit_user_script_unref(marks);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
        return {};
    });
    return shell::run_desktop(std::move(builder));
}

// Where the page's time after its load event went, in milliseconds from it.
struct Timeline {
    double parsed = 0;  // DOMContentLoaded handled (negative: before the load event)
    // engine_connect sent through the bridge and its answer back in the page;
    // none when the document asked it as it started, before the marks were set up
    std::optional<double> sent;
    std::optional<double> answered;
    double fetched = 0;    // the setup.status request made (fetch called)
    double page_load = 0;  // the load event on the page's clock, wall-clock milliseconds
};

std::optional<Timeline> parse_timeline(const std::string& line) {
    constexpr std::string_view prefix = "timeline ";
    if (!line.starts_with(prefix)) return std::nullopt;
    const auto json = nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto at = [&](const char* key) { return json.value(key, 0.0) - json.value("load", 0.0); };
    const auto marked = [&](const char* key) -> std::optional<double> {
        if (!json.contains(key) || !json[key].is_number()) return std::nullopt;
        return at(key);
    };
    return Timeline{at("parsed"), marked("sent"), marked("answered"), at("fetched"), json.value("load", 0.0)};
}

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
    std::optional<Timeline> timeline;     // only in application mode
    double launched_ms = 0;               // wall clock
    double first_request_ms = 0;
    double setup_status_ms = 0;
};

// Launches one application and waits for the page's setup.status request (and
// in application mode for the load event); times are from the launch.
std::optional<Run> measure(Child& engine, const std::vector<std::string>& argv, bool reports_load,
                           const std::vector<std::string>& environment) {
    const double launched = wall_clock_ms();
    Child app(argv, environment);
    if (!app.started()) return std::nullopt;
    Run run;
    run.launched_ms = launched;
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
        if (auto timeline = parse_timeline(line)) run.timeline = timeline;
    };
    const double give_up = launched + 20'000;
    bool app_open = reports_load;
    while (!setup_status || (reports_load && (!run.load_event_ms || !run.timeline))) {
        const double left = give_up - wall_clock_ms();
        if (left <= 0) return std::nullopt;
        pollfd watched[2] = {{engine.output(), POLLIN, 0}, {app.output(), POLLIN, 0}};
        if (poll(watched, app_open ? 2 : 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::nullopt;
        if (watched[0].revents && !engine.read_available(on_engine_line, 0)) return std::nullopt;
        if (app_open && watched[1].revents && !app.read_available(on_app_line, 0)) app_open = false;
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
        if (!engine.read_available([](const std::string&) {}, 0)) return;
    }
}

// The arrival of the first setup.status request in a stand-in's request log,
// once it is there.
std::optional<double> logged_setup_status(const std::filesystem::path& log) {
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("method", "") == "POST" &&
            entry.value("path", "") == "/v1/operations/setup.status" && entry.contains("arrival")) {
            return entry["arrival"].get<double>();
        }
    }
    return std::nullopt;
}

// Stops the engine that a discovery file names, and waits until it is gone.
void stop_discovered_engine(const std::filesystem::path& data_home) {
    std::ifstream file(data_home / "Vantrel" / "engine.json");
    const auto record = nlohmann::json::parse(file, nullptr, false);
    if (!record.is_object() || !record.contains("processId")) return;
    const pid_t engine = record["processId"].get<pid_t>();
    if (engine <= 0 || kill(engine, SIGTERM) != 0) return;
    for (int waited = 0; waited < 5000 && kill(engine, 0) == 0; waited += 10) usleep(10'000);
}

// Launches the executable with no engine running and a data folder of its own:
// the time from the launch to the first setup.status that the engine it
// launched receives.
std::optional<double> measure_launch(const std::string& executable) {
    gchar* made = g_dir_make_tmp("vantrel-bench-XXXXXX", nullptr);
    if (!made) return std::nullopt;
    const std::filesystem::path data_home = made;
    g_free(made);
    const auto log = data_home / "requests.jsonl";
    std::optional<double> setup_status;
    {
        const double launched = wall_clock_ms();
        Child app({executable}, {"XDG_DATA_HOME=" + data_home.string(), "VANTREL_STANDIN_REQUEST_LOG=" + log.string()});
        for (double give_up = launched + 20'000; app.started() && !setup_status && wall_clock_ms() < give_up;) {
            usleep(10'000);
            if (const auto arrival = logged_setup_status(log)) setup_status = *arrival - launched;
        }
    }
    stop_discovered_engine(data_home);
    std::filesystem::remove_all(data_home);
    return setup_status;
}

int drive(const std::string& self, int rounds, const std::string& executable) {
    bench::EngineStandin standin({"--log-requests"});
    if (!standin.running()) {
        std::fprintf(stderr, "engine_request_bench: the engine stand-in did not start\n");
        return 1;
    }
    Child& engine = standin.process();
    const std::vector<std::string> environment{standin.data_home_setting()};
    const std::vector<std::string> with_jit{standin.data_home_setting(), "JSC_useJIT=1"};
    std::vector<double> load, first_request, setup_status, shipped_first_request, shipped_setup_status,
        jit_first_request, jit_setup_status, launched_setup_status, parsed, sent, answered, fetched, at_engine;
    // One unmeasured run of each warms the file cache.
    for (int round = -1; round < rounds; ++round) {
        const auto measured = measure(engine, {self, "--app"}, true, environment);
        wait_for_quiet(engine);
        const auto shipped = measure(engine, {executable}, false, environment);
        wait_for_quiet(engine);
        const auto jit = measure(engine, {executable}, false, with_jit);
        wait_for_quiet(engine);
        const auto launched = measure_launch(executable);
        if (!measured || !shipped || !jit || !launched) {
            std::fprintf(stderr,
                         "engine_request_bench: a run did not reach the page's setup.status request"
                         " (is there a display?)\n");
            return 1;
        }
        if (round < 0) continue;
        load.push_back(*measured->load_event_ms);
        first_request.push_back(measured->first_request_ms);
        setup_status.push_back(measured->setup_status_ms);
        const Timeline& timeline = *measured->timeline;
        parsed.push_back(timeline.parsed);
        if (timeline.sent) sent.push_back(*timeline.sent);
        if (timeline.answered) answered.push_back(*timeline.answered);
        fetched.push_back(timeline.fetched);
        at_engine.push_back(measured->setup_status_ms + measured->launched_ms - timeline.page_load);
        shipped_first_request.push_back(shipped->first_request_ms);
        shipped_setup_status.push_back(shipped->setup_status_ms);
        jit_first_request.push_back(jit->first_request_ms);
        jit_setup_status.push_back(jit->setup_status_ms);
        launched_setup_status.push_back(*launched);
    }
    const auto row = [](const char* what, double value) { std::printf("%-66s %8.1f ms\n", what, value); };
    using bench::median;
    std::printf("%d runs each, medians from launch\n", rounds);
    row("application mode: load event", median(load));
    row("application mode: the shell's health probe", median(first_request));
    row("application mode: the page's first setup.status request", median(setup_status));
    std::vector<double> after_load(setup_status.size());
    for (size_t i = 0; i < after_load.size(); ++i) after_load[i] = setup_status[i] - load[i];
    row("application mode: setup.status after the load event", median(after_load));
    std::printf("after the page's load event, on its own clock:\n");
    row("  DOMContentLoaded handled", median(parsed));
    if (sent.empty()) {
        std::printf("  engine_connect asked as the document started, before the page's scripts\n");
    } else {
        row("  engine_connect sent through the bridge", median(sent));
        row("  engine_connect answered in the page", median(answered));
    }
    row("  setup.status requested (fetch called)", median(fetched));
    row("  setup.status request at the engine", median(at_engine));
    row("vantrel-desktop: the shell's health probe", median(shipped_first_request));
    row("vantrel-desktop: the page's first setup.status request", median(shipped_setup_status));
    row("vantrel-desktop, JIT on: the shell's health probe", median(jit_first_request));
    row("vantrel-desktop, JIT on: the page's first setup.status request", median(jit_setup_status));
    row("vantrel-desktop, engine launched: the page's first setup.status", median(launched_setup_status));
    return 0;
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
