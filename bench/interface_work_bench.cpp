// Interface work benchmark: the interface's own work in WebKit's web process
// with JavaScriptCore's JIT off (as the application runs its page) and on.
// A bare window (bench_support.h; its web process sandboxed, as the
// application runs it) serves a built interface folder with a
// stand-in of the host's bridge, against an engine stand-in started afresh for
// every run, and drives the page from outside:
// - the start page: from navigation until it offers "Sign in" (engine_connect
//   and the first setup.status answered and drawn);
// - a sign-in round: "Sign in" pressed until the page waits for the browser;
//   the sign-in approved at the stand-in until the page shows the account
//   (this waits for the page's next poll, every 2 s); the web process's CPU
//   time over the round;
// - in a development build, the development settings page's heaviest view:
//   from navigation until the settings are drawn, then another environment
//   picked, its preview drawn and the confirmation dialog opened; the web
//   process's CPU time over it.
// Runs with and without the JIT alternate; prints the medians.
//
//   interface_work_bench <built interface folder> [rounds]   (needs a display: xvfb-run -a)
// A development build of the interface:
//   VANTREL_UI_OUT=/tmp/ui-development VANTREL_BUILD_TYPE=development npm --prefix ui run build
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "platform/asset_origin.h"

namespace {

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;

// Shared by the page scripts: waiting for a condition, finding controls.
constexpr const char* page_helpers = R"js(
const until = async (test, limit = 20000) => {
  const end = performance.now() + limit;
  for (;;) {
    const value = test();
    if (value) return value;
    if (performance.now() > end) throw new Error('timed out waiting for ' + String(test).replace(/\s+/g, ' '));
    await new Promise((done) => setTimeout(done, 2));
  }
};
const text = () => document.body.innerText;
const button = (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
// A mouse press as the controls see it: pointer and mouse events, then a click
// that ends a press (detail 1).
const press = (element) => {
  const box = element.getBoundingClientRect();
  const at = { bubbles: true, cancelable: true, button: 0 };
  at.clientX = box.x + box.width / 2;
  at.clientY = box.y + box.height / 2;
  element.dispatchEvent(new PointerEvent('pointerdown', { ...at, pointerType: 'mouse' }));
  element.dispatchEvent(new MouseEvent('mousedown', at));
  element.dispatchEvent(new PointerEvent('pointerup', { ...at, pointerType: 'mouse' }));
  element.dispatchEvent(new MouseEvent('mouseup', at));
  element.dispatchEvent(new MouseEvent('click', { ...at, detail: 1 }));
};
)js";

constexpr const char* sign_in_round = R"js(
const times = {};
await until(() => button('Sign in'));
times.start_page_ready = performance.now();
const pressed = performance.now();
press(button('Sign in'));
const url = await until(() => window.__benchOpened[0]);
await until(() => text().includes('Waiting for browser sign-in'));
times.sign_in_waiting = performance.now() - pressed;
await fetch(url, { method: 'POST', mode: 'no-cors', body: new URLSearchParams({ decision: 'approve' }) });
const approved = performance.now();
await until(() => text().includes('Vantrel is ready on this machine.'));
times.signed_in_shown = performance.now() - approved;
return JSON.stringify(times);
)js";

constexpr const char* settings_view = R"js(
const times = {};
await until(() => text().includes('Engine settings'));
times.settings_shown = performance.now();
const started = performance.now();
const before = text();
press(document.querySelector('[aria-label="Vantrel environment"]'));
const options = await until(() => {
  const found = [...document.querySelectorAll('[role="option"]')];
  return found.length > 1 ? found : null;
});
press(options.find((option) => option.getAttribute('aria-selected') !== 'true'));
await until(() => text() !== before && !document.querySelector('[role="option"]'));
// The button keeps focus while busy: it is marked aria-disabled, not disabled.
const available = (control) => control && !control.disabled && control.getAttribute('aria-disabled') !== 'true';
await until(() => available(button('Apply and restart Engine')));
press(button('Apply and restart Engine'));
await until(() => document.querySelector('[role="dialog"]'));
times.preview_and_dialog = performance.now() - started;
return JSON.stringify(times);
)js";

struct Page {
    WebKitWebView* view = nullptr;
    pid_t web_process = 0;
    double cpu_before = 0;
    bool settings_loaded = false;
};

void report(const char* what, const json& times) {
    std::printf("%s %s\n", what, times.dump().c_str());
    std::fflush(stdout);
}

void fail(const char* what, GError* error) {
    std::printf("failed %s: %s\n", what, error ? error->message : "");
    std::fflush(stdout);
    gtk_main_quit();
}

pid_t web_process_of_this() {
    for (const auto& process : bench::process_tree(getpid())) {
        if (process.name == "WebKitWebProces") return process.pid;
    }
    return 0;
}

void run_script(Page& page, const char* script, GAsyncReadyCallback done) {
    page.web_process = web_process_of_this();
    page.cpu_before = bench::cpu_time_ms(page.web_process);
    const std::string body = std::string(page_helpers) + script;
    webkit_web_view_call_async_javascript_function(page.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   done, &page);
}

// The script's times, plus the web process's CPU time while it ran.
std::optional<json> finish_script(Page& page, GAsyncResult* result, const char* what) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(page.view, result, &error);
    if (!value) {
        fail(what, error);
        if (error) g_error_free(error);
        return std::nullopt;
    }
    char* text = jsc_value_to_string(value);
    json times = json::parse(text, nullptr, false);
    g_free(text);
    g_object_unref(value);
    times["cpu"] = bench::cpu_time_ms(page.web_process) - page.cpu_before;
    return times;
}

bool on_settings_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    // The page may drop the trailing slash from the address once loaded.
    return uri != nullptr && std::string(uri).find("/settings/development") != std::string::npos;
}

void on_settings_done(GObject*, GAsyncResult* result, gpointer data) {
    auto& page = *static_cast<Page*>(data);
    // A production build's page sends the window back to the start page: there
    // is nothing to measure.
    if (!on_settings_page(page.view)) return gtk_main_quit();
    if (auto times = finish_script(page, result, "settings")) report("settings", *times);
    gtk_main_quit();
}

void on_sign_in_done(GObject*, GAsyncResult* result, gpointer data) {
    auto& page = *static_cast<Page*>(data);
    auto times = finish_script(page, result, "sign-in");
    if (!times) return;
    report("sign-in", *times);
    const std::string settings = std::string(platform::asset_origin) + "/settings/development/";
    webkit_web_view_load_uri(page.view, settings.c_str());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto& page = *static_cast<Page*>(data);
    if (on_settings_page(view)) {
        if (!page.settings_loaded) run_script(page, settings_view, on_settings_done);
        page.settings_loaded = true;
    } else if (page.settings_loaded) {
        gtk_main_quit();
    } else {
        run_script(page, sign_in_round, on_sign_in_done);
    }
}

int run_page(const fs::path& folder) {
    if (!gtk_init_check(nullptr, nullptr)) return 101;
    Page page;
    page.view = bench::open_bare_window(bench::interface_folder_files(folder), true);
    g_signal_connect(page.view, "load-changed", G_CALLBACK(on_load_changed), &page);
    gtk_main();
    return 0;
}

using Figures = std::map<std::string, std::vector<double>>;

bool measure(const std::string& self, const fs::path& folder, bool jit, Figures& figures) {
    bench::EngineStandin engine;
    if (!engine.running()) return false;
    bench::Child child({self, "--page", folder.string()},
                       {engine.data_home_setting(), jit ? "JSC_useJIT=1" : "JSC_useJIT=0"});
    if (!child.started()) return false;
    for (;;) {
        auto line = child.read_line(60'000);
        if (!line) return true;
        const auto space = line->find(' ');
        const std::string what = line->substr(0, space);
        if (what == "failed") {
            std::fprintf(stderr, "interface_work_bench: %s\n", line->c_str());
            return false;
        }
        const json times = json::parse(line->substr(space + 1), nullptr, false);
        if (!times.is_object()) continue;
        for (const auto& [name, value] : times.items()) figures[what + " " + name].push_back(value.get<double>());
    }
}

int drive(const std::string& self, const fs::path& folder, int rounds) {
    std::map<bool, Figures> figures;
    // One unmeasured run of each warms the file cache.
    for (int round = -1; round < rounds; ++round) {
        for (const bool jit : {false, true}) {
            Figures run;
            if (!measure(self, folder, jit, run)) {
                std::fprintf(stderr, "interface_work_bench: a run did not finish (is there a display?)\n");
                return 1;
            }
            if (round < 0) continue;
            for (auto& [name, values] : run) figures[jit][name].push_back(values.front());
        }
    }
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"sign-in start_page_ready", "start page: navigation to \"Sign in\" offered"},
        {"sign-in sign_in_waiting", "sign-in: pressed to waiting for the browser"},
        {"sign-in signed_in_shown", "sign-in: approved to account shown (next poll)"},
        {"sign-in cpu", "sign-in round: web process CPU time"},
        {"settings settings_shown", "development settings: navigation to drawn"},
        {"settings preview_and_dialog", "development settings: pick, preview, dialog"},
        {"settings cpu", "development settings: web process CPU time"},
    };
    std::printf("%d runs each, alternating, medians (ms)                  JIT off    JIT on  off - on\n", rounds);
    for (const auto& [key, label] : rows) {
        if (!figures[false].contains(key)) continue;
        const double off = bench::median(figures[false][key]);
        const double on = bench::median(figures[true][key]);
        std::printf("%-54s %9.1f %9.1f %+9.1f\n", label.c_str(), off, on, off - on);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--page" && argc > 2) return run_page(argv[2]);
    if (argc < 2 || !fs::is_regular_file(fs::path(argv[1]) / "index.html")) {
        std::fprintf(stderr, "usage: interface_work_bench <built interface folder> [rounds]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: interface_work_bench <built interface folder> [rounds]\n");
        return 2;
    }
    return drive("/proc/self/exe", fs::absolute(argv[1]), rounds);
}
