// The update check in the real application under a display (Xvfb in CI):
// a feed that never answers holds up neither the window nor engine_connect,
// and closing the window still ends the run; a newer signed Debian package
// ends the process with 0 once the (recorded) hand-off has started; a failing
// check writes its one line and the window stays.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/window/main_window.h"
#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "shell/permissions.h"
#include "shell/startup.h"
#include "tests/support/test_window_context.h"
#include "update_fixtures.h"

extern char** environ;

namespace vantrel::updates {
namespace {

using nlohmann::json;
using testing::SigningKey;
using testing::TestFeed;

// The lines the updater wrote (the window shell's libraries may write their own).
std::vector<std::string> update_lines(const std::filesystem::path& error_file) {
    std::vector<std::string> lines;
    for (auto& line : testing::lines_of(testing::read_file(error_file))) {
        if (line.starts_with("Desktop update check")) lines.push_back(line);
    }
    return lines;
}

bool has_display() { return g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr; }

bool feed_was_asked_for(const TestFeed& feed, const std::string& path) {
    if (!std::filesystem::exists(feed.folder() / "requests.jsonl")) return false;
    for (const auto& request : feed.requests()) {
        if (request["path"] == path) return true;
    }
    return false;
}

// Waits for the page to be told that the update check is waiting on the feed,
// then connects to the engine and reports the answer.
constexpr const char* probe_script = R"js((() => {
  if (location.pathname !== '/') return;
  window.addEventListener('DOMContentLoaded', async () => {
    const host = window.__vantrelHost;
    await host.invoke('plugin:probe|update_waiting', {});
    const connect = await host.invoke('engine_connect').then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
    await host.invoke('plugin:probe|report', { connect });
  });
})();)js";

struct EngineProcess {
    int pid = 0;
    ~EngineProcess() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

TEST(UpdateWindow, AFeedThatNeverAnswersDelaysNeitherTheWindowNorEngineConnectNorTheEnd) {
    ASSERT_TRUE(has_display()) << "this test needs a display: run it under xvfb-run";
    testing::TempFolder temp;
    testing::ScopedEnvironment data_home("XDG_DATA_HOME", (temp.path() / "data").string());
    ASSERT_TRUE(platform::start_detached_process(VANTREL_NODE_EXECUTABLE,
                                                 {VANTREL_STANDIN_DIR "/index.js", "--release-version", "test"},
                                                 platform::current_environment()));
    const auto discovery_file = temp.path() / "data" / "Vantrel" / "engine.json";
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(discovery_file); }));
    const json discovery = json::parse(testing::read_file(discovery_file));
    EngineProcess engine{discovery["processId"].get<int>()};

    TestFeed feed;
    feed.set_routes({{"/desktop/latest.json", {{"hang", true}}}});
    auto configuration = shell::compiled_configuration();
    configuration.service_settings["updater"]["endpoints"] = {feed.url("/desktop/latest.json")};
    auto environment = shell::this_build_updater_environment();
    environment.extra_ca_file = feed.ca_file();

    std::optional<json> report;
    platform::MainWindow* window = nullptr;
    platform::WindowTimeout timeout(90);
    auto builder = shell::assemble_application(environment);
    builder.service(platform::Service{
        "probe", probe_script,
        {{"update_waiting",
          [&](platform::Invocation invocation, platform::Reply reply) {
              invocation.app.executor().post([&feed, reply](std::stop_token) {
                  testing::wait_until([&] { return feed_was_asked_for(feed, "/desktop/latest.json"); });
                  reply.resolve(nullptr);
              });
          }},
         {"report", [&](platform::Invocation invocation, platform::Reply reply) {
              reply.resolve(nullptr);
              report = invocation.args;
              gtk_window_close(window->window());
          }}}});
    builder.setup([&](platform::Application& app) -> platform::Status {
        window = app.main_window();
        timeout.arm(*window);
        return {};
    });
    auto context = shell::build_desktop_context(configuration, shell::embedded_interface(),
                                                [](std::string_view key, const platform::Caller& caller) {
                                                    return key.starts_with("plugin:probe|") ||
                                                           shell::is_command_allowed(shell::page_permissions(), key, caller);
                                                });
    ASSERT_TRUE(context.ok()) << context.error();
    auto application = std::move(builder).build(std::move(context->platform));
    ASSERT_TRUE(application.ok()) << application.error();
    auto status = (*application)->run();
    application.value().reset();  // joins the update check, which must leave its wait at once

    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, 0);
    ASSERT_FALSE(timeout.timed_out()) << "the page never reported";
    EXPECT_TRUE(feed_was_asked_for(feed, "/desktop/latest.json"));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["connect"],
              json({{"ok", true},
                    {"value", {{"address", discovery["address"]}, {"buildType", "production"}, {"token", discovery["token"]}}}}));
}

// The application in a process of its own, its error stream in a file.
class AppProcess {
public:
    AppProcess(const std::vector<std::string>& arguments, const std::filesystem::path& error_file,
               const std::filesystem::path& data_home) {
        std::vector<std::string> texts = {VANTREL_UPDATE_TEST_APP};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        const std::string data_setting = "XDG_DATA_HOME=" + data_home.string();
        std::vector<char*> environment;
        for (char** entry = environ; *entry; ++entry) {
            if (!std::string_view(*entry).starts_with("XDG_DATA_HOME=")) environment.push_back(*entry);
        }
        environment.push_back(const_cast<char*>(data_setting.c_str()));
        environment.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environment.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~AppProcess() {
        if (running()) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    bool running() {
        if (pid_ <= 0 || exit_status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = status;
        return !exit_status_;
    }
    // The wait status once it has ended (within the guard of wait_until).
    std::optional<int> ended() {
        testing::wait_until([&] { return !running(); }, std::chrono::seconds(60));
        return exit_status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

TEST(UpdateApplication, ANewerSignedPackageIsHandedOffAndTheProcessEndsWithZero) {
    ASSERT_TRUE(has_display()) << "this test needs a display: run it under xvfb-run";
    TestFeed feed;
    SigningKey key;
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    feed.put("vantrel-desktop.deb", package);
    feed.put("latest.json",
             json({{"version", "0.1.0-build.8"},
                   {"pub_date", "2026-12-16T12:00:00Z"},
                   {"platforms",
                    {{"linux-x86_64", {{"url", feed.url("/vantrel-desktop.deb")}, {"signature", key.sign(package)}}}}}})
                 .dump());
    feed.set_routes({{"/desktop/latest.json", {{"file", "latest.json"}}},
                     {"/vantrel-desktop.deb", {{"file", "vantrel-desktop.deb"}}}});

    testing::TempFolder temp;
    const auto authorise = temp.path() / "authorise";
    const auto relaunch = temp.path() / "relaunch";
    testing::write_file(authorise, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (temp.path() / "arguments").string() + "'\n");
    testing::write_file(relaunch, "#!/bin/sh\necho relaunched > '" + (temp.path() / "relaunched").string() + "'\n");
    std::filesystem::permissions(authorise, std::filesystem::perms::owner_all);
    std::filesystem::permissions(relaunch, std::filesystem::perms::owner_all);

    AppProcess app({feed.url("/desktop/latest.json"), key.public_key_base64(), feed.ca_file().string(),
                    authorise.string(), relaunch.string()},
                   temp.path() / "stderr", temp.path() / "data");
    ASSERT_TRUE(app.started());
    const auto ended = app.ended();
    ASSERT_TRUE(ended.has_value()) << "the application did not end after the hand-off";
    ASSERT_TRUE(WIFEXITED(*ended));
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
    EXPECT_EQ(update_lines(temp.path() / "stderr"), std::vector<std::string>{});

    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(temp.path() / "relaunched"); }))
        << "the application was not started again after the install";
    const auto arguments = testing::lines_of(testing::read_file(temp.path() / "arguments"));
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(arguments.front(), "/usr/bin/apt-get");
    EXPECT_EQ(testing::read_file(arguments.back()), package);
    std::filesystem::remove_all(std::filesystem::path(arguments.back()).parent_path());
}

TEST(UpdateApplication, AFailingCheckWritesItsOneLineAndTheWindowStays) {
    ASSERT_TRUE(has_display()) << "this test needs a display: run it under xvfb-run";
    TestFeed feed;
    feed.set_routes({{"/desktop/latest.json", {{"status", 404}}}});
    testing::TempFolder temp;
    const auto error_file = temp.path() / "stderr";
    AppProcess app({feed.url("/desktop/latest.json"), SigningKey().public_key_base64(), feed.ca_file().string(),
                    "/nonexistent/authorise", "/nonexistent/relaunch"},
                   error_file, temp.path() / "data");
    ASSERT_TRUE(app.started());
    const std::vector<std::string> expected = {
        "Desktop update check failed: Could not fetch a valid release JSON from the remote"};
    ASSERT_TRUE(testing::wait_until([&] { return !update_lines(error_file).empty(); }, std::chrono::seconds(60)));
    // After the failure line the window is there and the process runs on.
    ASSERT_TRUE(testing::wait_until([] {
        std::string found;
        return testing::run_program({"xdotool", "search", "--name", "^Vantrel Test$"}, &found) && !found.empty();
    }));
    EXPECT_TRUE(app.running());
    EXPECT_EQ(update_lines(error_file), expected);
}

}  // namespace
}  // namespace vantrel::updates
