#pragma once
// engine_connect: find a running production engine, or start one and wait
// for it to announce itself.
//
// 1. Check the discovered engine; if acceptable, answer with its record.
// 2. Launch the engine; a launch failure is the answer.
// 3. Up to 50 attempts, the first right after the launch: check again; after
//    each failed attempt pause 100 ms. The attempts and pauses together end
//    5 s after the launch: each probe waits at most what is left of that, so
//    an engine that accepts and never answers cannot stretch the wait.
// 4. Answer "Vantrel Engine did not start within 5 seconds.".
// A discovered engine is acceptable when the file reads, its build type is
// exactly "production" and (only then) the probe says yes. Read failures are
// dropped; the answer is the record or one of the launcher's two messages or
// the time-out message.
//
// A check made before the command was called (EarlyEngineCheck, as the
// application starts) stands in for step 1 only when it cannot be stale:
// - an engine it found is the answer when its probe ended at most
//   early_answer_lifetime ago and the discovery file, read again now, holds
//   exactly the same record: an engine that restarted has written another
//   port and token, one that stopped has removed its file, and one that died
//   without removing it is no older than the page's own poll would notice;
// - finding none lets the command launch at once only when it ended after the
//   command was called (the command waited for it), so it is as recent as a
//   check made then.
// Otherwise step 1 runs as usual.
#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/discovery.h"
#include "platform/result.h"

namespace vantrel::engine {

inline constexpr int connect_attempts = 50;
inline constexpr std::chrono::milliseconds pause_between_attempts{100};
inline constexpr std::chrono::milliseconds connect_wait_limit{5000};
inline constexpr const char* connect_timeout_message = "Vantrel Engine did not start within 5 seconds.";

// The effects engine_connect uses, replaceable for tests.
struct ConnectSteps {
    std::function<platform::Result<EngineConnection>()> read_discovery;
    // Asks the engine whether it is healthy, waiting at most `limit`.
    std::function<bool(const EngineConnection&, std::chrono::milliseconds limit)> probe;
    std::function<platform::Status()> launch;
    // Waits `duration`; false when the application is closing, which ends
    // the wait early (the answer then goes to a page that is gone).
    std::function<bool(std::chrono::milliseconds duration)> pause;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The discovered engine when it is acceptable, each probe waiting at most `probe_limit`.
std::optional<EngineConnection> acceptable_engine(const ConnectSteps& steps, std::chrono::milliseconds probe_limit);

// What a check of the discovered engine made before the command found.
struct EarlyAnswer {
    std::optional<EngineConnection> engine;           // the acceptable engine, or none
    std::chrono::steady_clock::time_point checked{};  // when the check ended
    bool joined = false;                              // it ended while the command waited for it
};

// How long an engine found early is taken without another probe: the page's
// poll interval, the age at which the page itself would next ask the engine.
inline constexpr std::chrono::milliseconds early_answer_lifetime{2000};

platform::Result<EngineConnection> engine_connect(const ConnectSteps& steps,
                                                  const std::optional<EarlyAnswer>& early = std::nullopt);

// The record as the page receives it: {"address", "buildType", "token"}.
nlohmann::json connection_json(const EngineConnection& connection);

}  // namespace vantrel::engine
