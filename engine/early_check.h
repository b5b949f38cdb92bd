#pragma once
// The discovered engine, checked once as the application starts, ahead of the
// page's first engine_connect: the discovery file is read and, when it names a
// production engine, probed; nothing is ever launched here.
//
// start() marks the check as under way (so that a connect arriving at any time
// afterwards finds it) and runs it on a thread of the executor. take() hands
// its answer to one caller, the first: it waits for a check still under way
// rather than making a second one. Every later take() gets nothing, and so
// does one when no check was started. Whether the answer may still be used
// is engine_connect's decision (see EarlyAnswer in engine/connect.h).
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "engine/connect.h"
#include "platform/executor.h"

namespace vantrel::engine {

// Held by shared_ptr: the check's thread keeps it alive.
class EarlyEngineCheck : public std::enable_shared_from_this<EarlyEngineCheck> {
public:
    // The check itself: the acceptable engine, or none. Ends early when `stop` is requested.
    using Check = std::function<std::optional<EngineConnection>(std::stop_token stop)>;

    // Call once, before any take().
    void start(platform::Executor& executor, Check check);

    // The answer for the first caller, once the check has ended; nothing for
    // later callers, when no check was started, or when `stop` is requested
    // while waiting.
    std::optional<EarlyAnswer> take(std::stop_token stop);

private:
    enum class State { not_started, running, finished, taken };
    void finish(std::optional<EngineConnection> engine);

    std::mutex mutex_;
    std::condition_variable_any finished_;
    State state_ = State::not_started;
    bool joined_ = false;  // the first take() came while the check was running
    std::optional<EarlyAnswer> answer_;
};

}  // namespace vantrel::engine
