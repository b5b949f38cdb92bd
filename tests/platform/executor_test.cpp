// The executor runs tasks off the calling thread, stops promptly at
// destruction, and post_to_ui brings work back to the GLib main loop's thread.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/executor.h"

namespace vantrel::platform {
namespace {

TEST(ExecutorTest, RunsTasksOnWorkersInParallel) {
    Executor executor(2);
    std::promise<void> first_started, second_started;
    std::promise<std::thread::id> worker;
    // The first task waits for the second: only two workers running at once let both finish.
    executor.post([&](std::stop_token) {
        first_started.set_value();
        second_started.get_future().wait();
        worker.set_value(std::this_thread::get_id());
    });
    first_started.get_future().wait();
    executor.post([&](std::stop_token) { second_started.set_value(); });
    EXPECT_NE(worker.get_future().get(), std::this_thread::get_id());
}

TEST(ExecutorTest, DestructionStopsWaitingTasksAndDropsQueuedOnes) {
    std::atomic<bool> waited_out = true, queued_ran = false;
    std::promise<void> started;
    {
        Executor executor(1);
        executor.post([&](std::stop_token stop) {
            started.set_value();
            waited_out = wait_for_stop(stop, std::chrono::hours(1));
        });
        executor.post([&](std::stop_token) { queued_ran = true; });
        started.get_future().wait();
    }
    EXPECT_FALSE(waited_out);
    EXPECT_FALSE(queued_ran);
}

TEST(ExecutorTest, SpawnedTasksLeaveTheWorkersFreeAndStopAtDestruction) {
    std::atomic<bool> waited_out = true;
    std::promise<void> spawned_started, posted_ran;
    {
        Executor executor(1);
        executor.spawn([&](std::stop_token stop) {
            spawned_started.set_value();
            waited_out = wait_for_stop(stop, std::chrono::hours(1));
        });
        spawned_started.get_future().wait();
        // The one worker is free although the spawned task is still waiting.
        executor.post([&](std::stop_token) { posted_ran.set_value(); });
        posted_ran.get_future().wait();
    }
    EXPECT_FALSE(waited_out);
}

TEST(ExecutorTest, WaitForStopReturnsTrueWhenTheTimeRunsOut) {
    std::stop_source never;
    EXPECT_TRUE(wait_for_stop(never.get_token(), std::chrono::milliseconds(1)));
}

TEST(PostToUi, RunsOnTheMainLoopThread) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const auto ui_thread = std::this_thread::get_id();
    std::thread::id ran_on;
    Executor executor(1);
    executor.post([&](std::stop_token) {
        post_to_ui([&] {
            ran_on = std::this_thread::get_id();
            g_main_loop_quit(loop);
        });
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    EXPECT_EQ(ran_on, ui_thread);
}

}  // namespace
}  // namespace vantrel::platform
