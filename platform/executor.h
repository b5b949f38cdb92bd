#pragma once
// Background work for the application: a small fixed pool of worker threads,
// owned by the Application, and the way back to the UI thread.
//
// - Executor::post(task): runs `task(stop)` on a worker. `stop` is requested
//   when the executor is destroyed (at exit); long tasks wait with
//   wait_for_stop() instead of sleeping so that exit is never held up.
//   Tasks still queued at destruction are dropped; running ones are joined.
// - Executor::spawn(task): runs `task(stop)` on a thread of its own, for work
//   that may wait for as long as a peer keeps it waiting (a network request
//   without a time-out): it never holds one of the workers. Such a task must
//   watch `stop`, which is requested at destruction before its thread is joined.
// - post_to_ui(fn): runs fn on the GLib main loop (UI thread) via g_idle_add.
//   Safe from any thread. Anything that touches GTK/WebKit must go through it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vantrel::platform {

using Task = std::function<void(std::stop_token)>;

class Executor {
public:
    explicit Executor(std::size_t worker_count);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    void post(Task task);
    void spawn(Task task);

private:
    void work(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Task> queue_;
    std::vector<std::jthread> workers_;

    struct Spawned {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex spawned_mutex_;
    std::vector<Spawned> spawned_;
};

// Waits up to `duration`; returns false when stop was requested first.
bool wait_for_stop(std::stop_token stop, std::chrono::milliseconds duration);

// Queues `fn` on the default GLib main context (the UI thread's loop).
void post_to_ui(std::function<void()> fn);

}  // namespace vantrel::platform
