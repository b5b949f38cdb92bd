/*
 * Settles on one engine record, keeping no state between calls. engine_connect tries the early
 * answer, then acceptable_engine, then launches and polls acceptable_engine until the deadline.
 * Files, probes, launches and the clock are reached only through ConnectSteps.
 */
#include "engine/connect.h"

#include <algorithm>
#include <optional>

#include "engine/probe.h"

namespace vantrel::engine {

using std::chrono::milliseconds;

std::optional<EngineConnection> acceptable_engine(const ConnectSteps& steps, milliseconds probe_limit) {
    auto discovered = steps.read_discovery();
    if (!discovered || discovered->build_type != "production") return std::nullopt;
    if (!steps.probe(*discovered, probe_limit)) return std::nullopt;
    return std::move(discovered).value();
}

namespace {

bool is_still_current(const EarlyAnswer& early, const ConnectSteps& steps) {
    // Age is tested first, so an expired answer costs no file read; one exactly 2000 ms old still
    // passes.
    if (!early.engine || steps.now() - early.checked > early_answer_lifetime) return false;
    auto discovered = steps.read_discovery();
    return discovered && *discovered == *early.engine;
}

}  // namespace

platform::Result<EngineConnection> engine_connect(const ConnectSteps& steps, const std::optional<EarlyAnswer>& early) {
    if (early && is_still_current(*early, steps)) return *early->engine;
    // An early engine that went stale leaves this false, so the full check runs before any launch.
    const bool known_absent = early && !early->engine && early->joined;
    if (!known_absent) {
        if (auto engine = acceptable_engine(steps, probe_time_limit)) return *std::move(engine);
    }
    if (auto launched = steps.launch(); !launched) return platform::fail(launched.error());
    const auto deadline = steps.now() + connect_wait_limit;
    // Truncates to whole milliseconds, so less than 1 ms left counts as none and ends the loop.
    auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - steps.now()); };
    for (int attempt = 1; attempt <= connect_attempts && left().count() > 0; ++attempt) {
        if (auto engine = acceptable_engine(steps, std::min(probe_time_limit, left()))) return *std::move(engine);
        // With 30 ms left the pause shrinks to 30 ms; a pause ended by closing gives the time-out
        // message too.
        auto pause = std::min(pause_between_attempts, left());
        if (pause.count() <= 0 || !steps.pause(pause)) break;
    }
    return platform::fail(connect_timeout_message);
}

nlohmann::json connection_json(const EngineConnection& connection) {
    // nlohmann::json keeps keys sorted, which is also the order the page expects.
    return {{"address", connection.address}, {"buildType", connection.build_type}, {"token", connection.token}};
}

}  // namespace vantrel::engine
