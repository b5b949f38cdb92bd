#include "engine/connect_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/connect.h"
#include "platform/executor.h"
#include "platform/process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_support.h"

namespace vantrel::engine {
namespace {

using nlohmann::json;

struct Answer {
    bool ok;
    json value;
};

// Runs the real command on a real executor, as the bridge would, and waits for its answer.
Answer invoke_engine_connect(const std::filesystem::path& resources, const std::string& version,
                             platform::OriginContext origin = platform::OriginContext::local) {
    platform::Executor executor(2);
    platform::ApplicationConfig config;
    config.version = version;
    platform::Result<std::filesystem::path> resource_folder = resources;
    platform::Environment environment = platform::current_environment();
    platform::AppHandle app(config, resource_folder, environment, executor);
    std::promise<Answer> answered;
    platform::Reply reply("engine_connect", [&](bool ok, json value) { answered.set_value({ok, std::move(value)}); });
    platform::Caller caller{"main", "main", origin, ""};
    engine_connect_command()(platform::Invocation{"engine_connect", json::object(), caller, app}, std::move(reply));
    return answered.get_future().get();
}

TEST(EngineConnectCommand, StartsTheEngineFromTheResourcesAndAnswersWithItsRecord) {
    if (std::string(VANTREL_NODE_EXECUTABLE).empty()) GTEST_SKIP() << "Node.js not found";
    testing::TempFolder data;
    testing::TempFolder resources;
    testing::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    auto runtime_folder = resources.path() / "desktop-runtime";
    std::filesystem::create_directories(runtime_folder / "engine");
    std::filesystem::create_symlink(VANTREL_NODE_EXECUTABLE, runtime_folder / "node");
    std::filesystem::create_directory_symlink(VANTREL_STANDIN_DIR, runtime_folder / "engine" / "dist");

    auto answer = invoke_engine_connect(resources.path(), "0.1.0-build.7+569be990e358");

    auto discovery = json::parse(testing::read_file(data.path() / "Vantrel" / "engine.json"));
    ::kill(discovery["processId"].get<int>(), SIGTERM);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(
        answer.value.dump(),
        json({{"address", discovery["address"]}, {"buildType", "production"}, {"token", discovery["token"]}}).dump());
    EXPECT_EQ(discovery["releaseVersion"], "0.1.0-build.7+569be990e358");
}

TEST(EngineConnectCommand, AnswersTheLaunchFailureAsAPlainString) {
    testing::TempFolder data;
    testing::TempFolder resources;
    testing::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    auto answer = invoke_engine_connect(resources.path(), "1.0.0");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json("Vantrel Engine did not start: No such file or directory"));
}

TEST(EngineConnectCommand, KeepsTheTokenFromPagesOfAnotherOrigin) {
    testing::TempFolder data;
    testing::TempFolder resources;
    testing::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    testing::LoopbackServer engine(200);
    testing::write_file(data.path() / "Vantrel" / "engine.json",
                        R"({"address":")" + engine.address() + R"(","buildType":"production","token":"secret"})");

    auto remote = invoke_engine_connect(resources.path(), "1.0.0", platform::OriginContext::remote);
    EXPECT_FALSE(remote.ok);
    EXPECT_EQ(remote.value, json(remote_caller_message));
    EXPECT_EQ(engine.connections(), 0);

    auto local = invoke_engine_connect(resources.path(), "1.0.0");
    EXPECT_TRUE(local.ok);
    EXPECT_EQ(local.value["token"], "secret");
}

// An application with the real command: the executor's four workers, as the
// window shell has, and one command handler shared by every call.
struct ConnectingApp {
    explicit ConnectingApp(const std::filesystem::path& resources)
        : resource_folder(resources), app(config, resource_folder, user_environment, executor) {
        config.version = "1.0.0";
    }

    // Sends engine_connect; `answered` gets the answer.
    void connect(std::function<void(Answer)> answered) {
        platform::Reply reply("engine_connect", [answered](bool ok, json value) { answered({ok, std::move(value)}); });
        platform::Caller caller{"main", "main", platform::OriginContext::local, ""};
        command(platform::Invocation{"engine_connect", json::object(), caller, app}, std::move(reply));
    }

    platform::ApplicationConfig config;
    platform::Result<std::filesystem::path> resource_folder;
    platform::Environment user_environment = platform::current_environment();
    platform::Executor executor{4};
    platform::AppHandle app;
    platform::CommandHandler command = engine_connect_command();
};

// A runtime that starts and never announces an engine: it records its process
// id and whether it got the variable the window shell sets for its web view.
void install_silent_runtime(const std::filesystem::path& resources) {
    auto runtime = resources / "desktop-runtime" / "node";
    testing::write_file(runtime,
                        "#!/bin/sh\necho \"$$ ${WEBKIT_DISABLE_DMABUF_RENDERER-unset}\" >> \"$VANTREL_TEST_RECORD\"\n"
                        "exec sleep 120\n");
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
}

TEST(EngineConnectCommand, WaitsForTheEngineItStartedWithoutHoldingTheWorkers) {
    testing::TempFolder data;
    testing::TempFolder resources;
    auto record = data.path() / "started.txt";
    testing::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    testing::ScopedEnvironment record_env("VANTREL_TEST_RECORD", record.string());
    testing::ScopedEnvironment renderer("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    install_silent_runtime(resources.path());
    ConnectingApp desktop(resources.path());
    // Set after the user's environment was taken, as the window shell does.
    testing::ScopedEnvironment ours("WEBKIT_DISABLE_DMABUF_RENDERER", "1");

    // Four connects at once (one per worker, were they run on the workers),
    // then a task as open_url posts: it runs while the connects still wait.
    std::atomic<int> answered = 0;
    std::vector<std::promise<Answer>> answers(4);
    for (auto& answer : answers) {
        desktop.connect([&answered, &answer](Answer a) {
            ++answered;
            answer.set_value(std::move(a));
        });
    }
    std::promise<int> worker_task;
    desktop.executor.post([&](std::stop_token) { worker_task.set_value(answered.load()); });
    EXPECT_EQ(worker_task.get_future().get(), 0) << "the worker task waited for a connect to end";
    for (auto& answer : answers) {
        auto a = answer.get_future().get();
        EXPECT_EQ(a.value, json(connect_timeout_message));
    }

    // One engine was started for all four, with the user's environment.
    auto started = testing::lines_of(testing::read_file(record));
    ASSERT_EQ(started.size(), 1u);
    auto pid = std::stoi(started[0]);
    EXPECT_EQ(started[0], std::to_string(pid) + " unset");

    // Once it has gone, the next connect starts another.
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(testing::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
    std::promise<Answer> last;
    desktop.connect([&](Answer a) { last.set_value(std::move(a)); });
    EXPECT_EQ(last.get_future().get().value, json(connect_timeout_message));
    started = testing::lines_of(testing::read_file(record));
    ASSERT_EQ(started.size(), 2u);
    ::kill(std::stoi(started[1]), SIGKILL);
}

// A hung engine named by the discovery file, and a started engine that never
// announces itself: the probes together stay within the five seconds (plus
// the one probe before the launch), one second each at most.
TEST(EngineConnectCommand, AHungEngineIsProbedOnlyWithinTheFiveSeconds) {
    testing::TempFolder data;
    testing::TempFolder resources;
    auto record = data.path() / "started.txt";
    testing::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    testing::ScopedEnvironment record_env("VANTREL_TEST_RECORD", record.string());
    install_silent_runtime(resources.path());
    testing::LoopbackServer hung(200, testing::LoopbackServer::Answer::never);
    testing::write_file(data.path() / "Vantrel" / "engine.json",
                        R"({"address":")" + hung.address() + R"(","buildType":"production","token":"t"})");

    auto answer = invoke_engine_connect(resources.path(), "1.0.0");
    EXPECT_EQ(answer.value, json(connect_timeout_message));
    EXPECT_LE(hung.requests().size(), 7u);
    for (const auto& line : testing::lines_of(testing::read_file(record))) ::kill(std::stoi(line), SIGKILL);
}

}  // namespace
}  // namespace vantrel::engine
