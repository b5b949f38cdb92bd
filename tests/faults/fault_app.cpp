// The desktop application as shipped (same services, commands, configuration
// and embedded interface) with one observing service added, for fault-run:
// it runs for the given number of seconds, then closes its window as a user
// would, and prints on standard output, one JSON object a line:
//   {"event":"state","at":<ms>,"text":...}   each change of the page's alert
//                                            ("alert: <text>" or "no message")
//   {"event":"connect","at":<ms>,"ok":...,"answer":...}  each engine_connect
//                                            answer (the token left out)
//   {"event":"closing","at":<ms>,"worstLoopLagMs":...,"worstPingMs":...}
// `at` counts from start-up. The UI thread's lag is measured by a 100 ms
// timer once the page has first reported (start-up's own work left out); the
// page pings the host every 250 ms and reports its worst round trip.
//
// Usage: fault_run_app <seconds>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/connect_command.h"
#include "platform/window/main_window.h"
#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "shell/permissions.h"
#include "shell/startup.h"

namespace {

using namespace vantrel;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* watch_script = R"js((() => {
  if (window.top !== window) return;
  const host = window.__vantrelHost;
  let shown = null;
  let worstPing = 0;
  const stateOf = () => {
    const alert = document.querySelector('[role="alert"]');
    if (alert) return 'alert: ' + alert.innerText.replace(/\s+/g, ' ').trim();
    return 'no message';
  };
  setInterval(() => {
    const state = stateOf();
    if (state !== shown) {
      shown = state;
      host.invoke('plugin:watch|state', { text: state }).catch(() => {});
    }
  }, 100);
  setInterval(() => {
    const sent = performance.now();
    host.invoke('plugin:watch|ping', { worst: worstPing }).then(() => {
      worstPing = Math.max(worstPing, performance.now() - sent);
    }, () => {});
  }, 250);
})();)js";

struct Watch {
    Clock::time_point started = Clock::now();
    Clock::time_point last_tick = Clock::now();
    double worst_loop_lag_ms = 0;
    double worst_ping_ms = 0;
    bool page_reported = false;
    platform::MainWindow* window = nullptr;

    long long at() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    }
};

void print(const json& line) { std::cout << line.dump() << std::endl; }

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc == 2 ? std::atoi(argv[1]) : 0;
    if (seconds <= 0) {
        std::cerr << "usage: fault_run_app <seconds>" << std::endl;
        return 2;
    }
    Watch watch;
    auto builder = shell::assemble_application();
    builder.service(platform::Service{
        "watch",
        watch_script,
        {{"state",
          [&watch](platform::Invocation invocation, platform::Reply reply) {
              print({{"event", "state"}, {"at", watch.at()}, {"text", invocation.args.value("text", "")}});
              watch.page_reported = true;
              reply.resolve(nullptr);
          }},
         {"ping", [&watch](platform::Invocation invocation, platform::Reply reply) {
              watch.worst_ping_ms = std::max(watch.worst_ping_ms, invocation.args.value("worst", 0.0));
              reply.resolve(nullptr);
          }}}});
    // The real command, its answers reported as they go to the page.
    builder.command("engine_connect", [&watch, connect = engine::engine_connect_command()](
                                          platform::Invocation invocation, platform::Reply reply) {
        connect(std::move(invocation), platform::Reply("engine_connect", [&watch, reply](bool ok, json answer) {
                    json shown = answer;
                    if (ok) shown.erase("token");
                    print({{"event", "connect"}, {"at", watch.at()}, {"ok", ok}, {"answer", shown}});
                    if (ok) reply.resolve(std::move(answer));
                    else reply.reject(std::move(answer));
                }));
    });
    builder.setup([&watch, seconds](platform::Application& app) -> platform::Status {
        watch.window = app.main_window();
        g_timeout_add(
            100,
            [](gpointer data) -> gboolean {
                auto& w = *static_cast<Watch*>(data);
                auto now = Clock::now();
                double lag = std::chrono::duration<double, std::milli>(now - w.last_tick).count() - 100;
                if (w.page_reported) w.worst_loop_lag_ms = std::max(w.worst_loop_lag_ms, lag);
                w.last_tick = now;
                return G_SOURCE_CONTINUE;
            },
            &watch);
        g_timeout_add_seconds(
            static_cast<guint>(seconds),
            [](gpointer data) -> gboolean {
                auto& w = *static_cast<Watch*>(data);
                print({{"event", "closing"},
                       {"at", w.at()},
                       {"worstLoopLagMs", static_cast<long long>(w.worst_loop_lag_ms)},
                       {"worstPingMs", static_cast<long long>(w.worst_ping_ms)}});
                gtk_window_close(w.window->window());
                return G_SOURCE_REMOVE;
            },
            &watch);
        return {};
    });
    auto context = shell::build_desktop_context(
        shell::compiled_configuration(), shell::embedded_interface(),
        [](std::string_view key, const platform::Caller& caller) {
            return (key.starts_with("plugin:watch|") && caller.origin == platform::OriginContext::local) ||
                   shell::is_command_allowed(shell::page_permissions(), key, caller);
        });
    if (!context) {
        std::cerr << context.error() << std::endl;
        return 1;
    }
    auto application = std::move(builder).build(std::move(context->platform));
    if (!application) {
        std::cerr << application.error() << std::endl;
        return 1;
    }
    auto status = (*application)->run();
    if (!status) {
        std::cerr << status.error() << std::endl;
        return 1;
    }
    return *status;
}
