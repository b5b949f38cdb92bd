#include "engine/connect_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <utility>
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
    // Started by the tests that look for the engine early, as the application does.
    std::shared_ptr<EarlyEngineCheck> early = std::make_shared<EarlyEngineCheck>();
    platform::CommandHandler command = engine_connect_command(early);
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

// A runtime that announces an engine at once: it writes `discovery` as the
// discovery file of the data folder the test has set, leaves a file
// "launched" beside it, and exits.
void install_announcing_runtime(const std::filesystem::path& resources, const std::string& discovery) {
    auto runtime = resources / "desktop-runtime" / "node";
    testing::write_file(
        runtime, "#!/bin/sh\nmkdir -p \"$XDG_DATA_HOME/Vantrel\"\ntouch \"$XDG_DATA_HOME/launched\"\nprintf '%s' '" +
                     discovery +
                     "' > \"$XDG_DATA_HOME/Vantrel/engine.new\"\n"
                     "mv \"$XDG_DATA_HOME/Vantrel/engine.new\" \"$XDG_DATA_HOME/Vantrel/engine.json\"\n");
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
}

std::string discovery_text(const std::string& address, const std::string& token) {
    return json({{"address", address}, {"buildType", "production"}, {"token", token}}).dump();
}

// The early check finds the engine while the application starts; what happens
// to the discovery file before the page's first engine_connect decides whether
// that call answers with it.
TEST(EngineConnectCommand, TheFirstCallTakesTheEarlyAnswerOnlyWhileTheFileStillNamesItsEngine) {
    enum class Then { nothing, engine_restarted_elsewhere, engine_stopped };
    const std::pair<const char*, Then> rows[] = {{"unchanged", Then::nothing},
                                                 {"restarted elsewhere", Then::engine_restarted_elsewhere},
                                                 {"stopped", Then::engine_stopped}};
    for (const auto& [what, then] : rows) {
        testing::TempFolder data;
        testing::TempFolder resources;
        testing::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
        testing::LoopbackServer found(200);
        testing::LoopbackServer other(200);
        const std::string found_token(40, 'f'), other_token(40, 'o');
        const auto discovery_file = data.path() / "Vantrel" / "engine.json";
        testing::write_file(discovery_file, discovery_text(found.address(), found_token));
        // Started only when the page asks, and then it announces the other engine.
        install_announcing_runtime(resources.path(), discovery_text(other.address(), other_token));
        ConnectingApp desktop(resources.path());

        start_early_engine_check(desktop.app, *desktop.early);
        ASSERT_TRUE(testing::wait_until([&] { return found.requests().size() == 1; })) << what;
        if (then == Then::engine_restarted_elsewhere) {
            testing::write_file(discovery_file, discovery_text(other.address(), other_token));
        }
        if (then == Then::engine_stopped) std::filesystem::remove(discovery_file);
        std::promise<Answer> first;
        desktop.connect([&](Answer a) { first.set_value(std::move(a)); });
        auto answer = first.get_future().get();

        ASSERT_TRUE(answer.ok) << what << ": " << answer.value;
        const auto& [address, token] =
            then == Then::nothing ? std::pair(found.address(), found_token) : std::pair(other.address(), other_token);
        EXPECT_EQ(answer.value["address"], address) << what;
        EXPECT_EQ(answer.value["token"], token) << what;
        // The early probe was the found engine's only one.
        EXPECT_EQ(found.requests().size(), 1u) << what;
        EXPECT_EQ(std::filesystem::exists(data.path() / "launched"), then == Then::engine_stopped) << what;

        if (then == Then::nothing) {
            // The early answer serves one call: the next one probes again.
            std::promise<Answer> second;
            desktop.connect([&](Answer a) { second.set_value(std::move(a)); });
            EXPECT_TRUE(second.get_future().get().ok);
            EXPECT_EQ(found.requests().size(), 2u);
        }
    }
}

// The early check found no engine and ended before the page asked; an engine
// has started since (another launch's): the first call probes the discovery
// file again and takes that engine, rather than launching a second one. (No
// runtime: a launch fails at once, so the answer itself shows one was tried;
// a launched engine would announce itself only after the answer.)
TEST(EngineConnectCommand, AnEarlyAnswerOfNoEngineFromBeforeThePageAskedIsCheckedAgain) {
    testing::TempFolder data;
    testing::TempFolder resources;
    testing::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    testing::LoopbackServer started_since(200);
    ConnectingApp desktop(resources.path());
    {
        // Its executor gone, the check has ended.
        platform::Executor early_executor(1);
        const platform::AppHandle early_app(desktop.config, desktop.resource_folder, desktop.user_environment,
                                            early_executor);
        start_early_engine_check(early_app, *desktop.early);
    }
    testing::write_file(data.path() / "Vantrel" / "engine.json",
                        discovery_text(started_since.address(), std::string(40, 's')));
    std::promise<Answer> answered;
    desktop.connect([&](Answer a) { answered.set_value(std::move(a)); });
    const auto answer = answered.get_future().get();

    ASSERT_TRUE(answer.ok) << "a second engine was launched: " << answer.value;
    EXPECT_EQ(answer.value["address"], started_since.address());
    EXPECT_EQ(started_since.requests().size(), 1u);
}

// The page asks while the early probe of an engine that never answers is still
// under way: the call waits for that probe's end (its time limit) and, the
// engine found wanting, goes straight on to the launch, instead of probing it
// for another second first.
TEST(EngineConnectCommand, AnEarlyProbeStillUnderWayIsWaitedForNotRepeated) {
    testing::TempFolder data;
    testing::TempFolder resources;  // no runtime: the launch fails at once
    testing::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    testing::LoopbackServer hung(200, testing::LoopbackServer::Answer::never);
    testing::write_file(data.path() / "Vantrel" / "engine.json", discovery_text(hung.address(), std::string(40, 'h')));
    ConnectingApp desktop(resources.path());

    start_early_engine_check(desktop.app, *desktop.early);
    ASSERT_TRUE(testing::wait_until([&] { return hung.requests().size() == 1; }));
    std::promise<Answer> answered;
    desktop.connect([&](Answer a) { answered.set_value(std::move(a)); });
    auto answer = answered.get_future().get();

    EXPECT_EQ(answer.value, json("Vantrel Engine did not start: No such file or directory"));
    EXPECT_EQ(hung.requests().size(), 1u);
}

}  // namespace
}  // namespace vantrel::engine
