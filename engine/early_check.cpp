#include "engine/early_check.h"

#include <chrono>
#include <utility>

namespace vantrel::engine {

void EarlyEngineCheck::start(platform::Executor& executor, Check check) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::not_started) return;
        state_ = State::running;
    }
    // A thread of its own: a probe of an engine that never answers may take
    // its whole time limit, and must not hold a worker meanwhile.
    executor.spawn(
        [self = shared_from_this(), check = std::move(check)](std::stop_token stop) { self->finish(check(stop)); });
}

void EarlyEngineCheck::finish(std::optional<EngineConnection> engine) {
    {
        std::lock_guard lock(mutex_);
        answer_ = EarlyAnswer{std::move(engine), std::chrono::steady_clock::now(), false};
        if (state_ == State::running) state_ = State::finished;
    }
    finished_.notify_all();
}

std::optional<EarlyAnswer> EarlyEngineCheck::take(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (state_ == State::not_started || state_ == State::taken) {
        state_ = State::taken;
        return std::nullopt;
    }
    const bool joined = state_ == State::running;
    // Claimed at once: a second connect meanwhile connects on its own.
    state_ = State::taken;
    if (!finished_.wait(lock, stop, [this] { return answer_.has_value(); })) return std::nullopt;
    auto answer = std::move(answer_);
    answer->joined = joined;
    return answer;
}

}  // namespace vantrel::engine
