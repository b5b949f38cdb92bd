/*
 * Runs tasks off the UI thread in two ways. Pooled workers take tasks from one shared queue in the
 * order they were posted, sleeping on wake_ while it is empty; a spawned task bypasses that queue
 * and gets a thread tracked in a second list under its own lock. Destruction winds down the pool
 * first, then the spawned threads.
 */
#include "platform/executor.h"

#include <glib.h>

namespace vantrel::platform {

Executor::Executor(std::size_t worker_count) {
    workers_.reserve(worker_count);
    for (std::size_t i = 0; i < worker_count; ++i) {
        // A worker starts running at once, so the lock, the condition and the queue must be
        // declared before workers_.
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
}

Executor::~Executor() {
    // Stop reaches all workers before the first join, so their running tasks wind down side by
    // side.
    for (auto& worker : workers_) worker.request_stop();
    wake_.notify_all();
    workers_.clear();  // joins
    std::lock_guard lock(spawned_mutex_);
    spawned_.clear();  // requests stop, then joins
}

void Executor::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void Executor::spawn(Task task) {
    std::lock_guard lock(spawned_mutex_);
    // Threads that have finished are joined here, so the list holds only live ones.
    std::erase_if(spawned_, [](const Spawned& spawned) { return spawned.finished->load(); });
    // Shared by the thread and its list entry, because entries move when the vector grows or is
    // pruned.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    spawned_.push_back({std::jthread([task = std::move(task), finished](std::stop_token stop) {
                            task(stop);
                            finished->store(true);
                        }),
                        finished});
}

void Executor::work(std::stop_token stop) {
    while (true) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // At stop, queued tasks are dropped, not run.
            if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); }) || stop.stop_requested()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Run outside the lock, so others can post and take tasks meanwhile.
        task(stop);
    }
}

bool wait_for_stop(std::stop_token stop, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    // The predicate is never true, so only the time or a stop ends the wait; the last check tells
    // which.
    return !never_notified.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

void post_to_ui(std::function<void()> fn) {
    // The source's destroy callback frees the box after the call.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vantrel::platform
