#include "engine/connect_command.h"

#include <memory>
#include <mutex>
#include <optional>

#include "engine/connect.h"
#include "engine/launcher.h"
#include "engine/probe.h"
#include "platform/executor.h"

namespace vantrel::engine {

namespace {

// The engine process this application started last. While it runs, a
// connect waits for it to announce itself instead of starting another, so
// an engine that is slow, never writes its file or never answers is not
// joined by a new one at every poll of the page.
class StartedEngine {
public:
    platform::Status launch_unless_running(const platform::AppHandle& app) {
        std::lock_guard lock(mutex_);
        if (process_ && process_->running()) return {};
        // A launch for tests leaves nothing behind: its engine ends with it.
        const auto lifetime = app.config().window.automation ? EngineLifetime::ends_with_application
                                                             : EngineLifetime::outlives_application;
        auto started = launch_engine(app.resource_folder(), app.config().version, app.user_environment(), lifetime);
        if (!started) return platform::fail(started.error());
        process_ = *started;
        return {};
    }

private:
    std::mutex mutex_;
    std::optional<platform::StartedProcess> process_;
};

// The real discovery reader, probe and pauses, ending when `stop` is requested.
ConnectSteps connect_steps(const std::stop_token& stop, std::function<platform::Status()> launch) {
    return {
        .read_discovery = [] { return read_discovery_file(); },
        .probe = [stop](const EngineConnection& connection,
                        std::chrono::milliseconds limit) { return probe_engine(connection, limit, stop); },
        .launch = std::move(launch),
        .pause = [stop](std::chrono::milliseconds duration) { return platform::wait_for_stop(stop, duration); },
        .now = [] { return std::chrono::steady_clock::now(); },
    };
}

}  // namespace

const std::string_view early_connect_script = R"js((() => {
  if (window.location.pathname !== '/') return;
  const connect = window.__vantrelHost.invoke('engine_connect', {});
  // The start page's first question, sent the way the interface's engine
  // client sends an operation (ui/src/lib/engine/protocol.ts), as soon as the
  // engine is known. A malformed answer fails here and in the page's own check.
  const setupStatus = connect.then((engine) =>
    fetch(new URL('/v1/operations/setup.status', engine.address), {
      method: 'POST',
      headers: { authorization: `Bearer ${engine.token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ input: {} }),
      redirect: 'manual'
    }));
  // The page meets a failure when it takes the answers.
  connect.catch(() => {});
  setupStatus.catch(() => {});
  let kept = { connect, setupStatus };
  Object.defineProperty(window, '__vantrelEarlyEngineStart', {
    value: () => {
      const taken = kept;
      kept = undefined;
      return taken;
    }
  });
})();)js";

void start_early_engine_check(const platform::AppHandle& app, EarlyEngineCheck& early) {
    early.start(app.executor(), [](std::stop_token stop) {
        // Finding only: a launch is left to the page's engine_connect.
        return acceptable_engine(connect_steps(stop, nullptr), probe_time_limit);
    });
}

platform::CommandHandler engine_connect_command(std::shared_ptr<EarlyEngineCheck> early) {
    auto started_engine = std::make_shared<StartedEngine>();
    return [started_engine, early](platform::Invocation invocation, platform::Reply reply) {
        // The answer carries the engine's token: only the app's own pages get it,
        // never a page from elsewhere that reaches the bridge's message channel.
        if (invocation.caller.origin != platform::OriginContext::local) {
            reply.reject(std::string(remote_caller_message));
            return;
        }
        platform::AppHandle app = invocation.app;
        // A thread of its own: the wait may last seconds, and must not hold a
        // worker that open_url and the other commands need meanwhile.
        app.executor().spawn([app, reply, started_engine, early](std::stop_token stop) {
            auto steps = connect_steps(stop, [&] { return started_engine->launch_unless_running(app); });
            auto connected = engine_connect(steps, early ? early->take(stop) : std::nullopt);
            if (connected) reply.resolve(connection_json(*connected));
            else reply.reject(connected.error());
        });
    };
}

}  // namespace vantrel::engine
