#include "engine/connect.h"

#include <optional>

namespace vantrel::engine {

namespace {

std::optional<EngineConnection> acceptable_engine(const ConnectSteps& steps) {
    auto discovered = steps.read_discovery();
    if (!discovered || discovered->build_type != "production") return std::nullopt;
    if (!steps.probe(*discovered)) return std::nullopt;
    return std::move(discovered).value();
}

}  // namespace

platform::Result<EngineConnection> engine_connect(const ConnectSteps& steps) {
    if (auto engine = acceptable_engine(steps)) return *std::move(engine);
    if (auto launched = steps.launch(); !launched) return platform::fail(launched.error());
    for (int attempt = 1; attempt <= connect_attempts; ++attempt) {
        if (auto engine = acceptable_engine(steps)) return *std::move(engine);
        if (!steps.pause()) break;
    }
    return platform::fail(connect_timeout_message);
}

nlohmann::json connection_json(const EngineConnection& connection) {
    // nlohmann::json keeps keys sorted, which is also the order the page expects.
    return {{"address", connection.address}, {"buildType", connection.build_type}, {"token", connection.token}};
}

}  // namespace vantrel::engine
