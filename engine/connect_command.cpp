#include "engine/connect_command.h"

#include "engine/connect.h"
#include "engine/launcher.h"
#include "engine/probe.h"
#include "platform/executor.h"

namespace vantrel::engine {

platform::CommandHandler engine_connect_command() {
    return [](platform::Invocation invocation, platform::Reply reply) {
        // The answer carries the engine's token: only the app's own pages get it,
        // never a page from elsewhere that reaches the bridge's message channel.
        if (invocation.caller.origin != platform::OriginContext::local) {
            reply.reject(std::string(remote_caller_message));
            return;
        }
        platform::AppHandle app = invocation.app;
        app.executor().post([app, reply](std::stop_token stop) {
            ConnectSteps steps{
                .read_discovery = [] { return read_discovery_file(); },
                .probe = [](const EngineConnection& connection) { return probe_engine(connection); },
                .launch = [&app] { return launch_engine(app.resource_folder(), app.config().version); },
                .pause = [&stop] { return platform::wait_for_stop(stop, pause_between_attempts); },
            };
            auto connected = engine_connect(steps);
            if (connected) reply.resolve(connection_json(*connected));
            else reply.reject(connected.error());
        });
    };
}

}  // namespace vantrel::engine
