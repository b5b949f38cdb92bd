#include "engine/connect_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "platform/executor.h"
#include "test_support.h"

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
    platform::AppHandle app(config, resource_folder, executor);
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
    EXPECT_EQ(answer.value.dump(), json({{"address", discovery["address"]},
                                         {"buildType", "production"},
                                         {"token", discovery["token"]}})
                                       .dump());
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

}  // namespace
}  // namespace vantrel::engine
