// The update check in the real application under a display (Xvfb in CI):
// a feed that never answers holds up neither the window nor engine_connect,
// and closing the window still ends the run; a newer signed Debian package
// ends the process with 0 once the (recorded) hand-off has started, and the
// application starts again (without the first launch's tokens), with one failure line and no second prompt when
// the prompt was dismissed; a failing check writes its one line and the window
// stays.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/window/main_window.h"
#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "shell/permissions.h"
#include "shell/startup.h"
#include "tests/support/session_bus.h"
#include "tests/support/test_window_context.h"
#include "tests/support/x_client.h"
#include "update_fixtures.h"
#include "updates/privileged_install.h"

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
        if (line.starts_with("Desktop update")) lines.push_back(line);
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
    builder.service(platform::Service{"probe",
                                      probe_script,
                                      {{"update_waiting",
                                        [&](platform::Invocation invocation, platform::Reply reply) {
                                            invocation.app.executor().post([&feed, reply](std::stop_token) {
                                                testing::wait_until(
                                                    [&] { return feed_was_asked_for(feed, "/desktop/latest.json"); });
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
    auto context = shell::build_desktop_context(
        configuration, shell::embedded_interface(), [](std::string_view key, const platform::Caller& caller) {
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
    EXPECT_EQ(
        (*report)["connect"],
        json({{"ok", true},
              {"value",
               {{"address", discovery["address"]}, {"buildType", "production"}, {"token", discovery["token"]}}}}));
}

// The application in a process of its own, its error stream in a file,
// launched with launch tokens as a desktop launches it.
class AppProcess {
public:
    AppProcess(const std::vector<std::string>& arguments, const std::filesystem::path& error_file,
               const std::filesystem::path& data_home) {
        std::vector<std::string> texts = {VANTREL_UPDATE_TEST_APP};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        std::vector<std::string> settings = {"XDG_DATA_HOME=" + data_home.string(),
                                             "DESKTOP_STARTUP_ID=update-launch_TIME77",
                                             "XDG_ACTIVATION_TOKEN=update-launch-token"};
        std::vector<char*> environment;
        for (char** entry = environ; *entry; ++entry) {
            const auto setting = std::string_view(*entry);
            if (std::ranges::none_of(settings, [&](const std::string& ours) {
                    return setting.starts_with(ours.substr(0, ours.find('=') + 1));
                })) {
                environment.push_back(*entry);
            }
        }
        for (auto& setting : settings) environment.push_back(setting.data());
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
    pid_t pid() const { return pid_; }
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

// A feed offering a newer signed Debian package, and the hand-off's programs
// replaced by recorders: the authorisation program records its arguments,
// each prompt and its parent (the waiting process), keeps the package (its
// folder is removed once the install has ended), waits for a "release" file
// when `waits`, and when `installs` makes dpkg's record list the new version;
// the package query prints that record. The hand-off lock is in a runtime
// folder of the scene's own, its file left there by an earlier hand-off, and
// the session's one instance on a bus of its own.
struct UpdateScene {
    TestFeed feed;
    SigningKey key;
    testing::TempFolder temp;
    testing::TempFolder runtime{"vantrel-runtime"};
    testing::ScopedEnvironment runtime_folder{"XDG_RUNTIME_DIR", runtime.path().string()};
    testing::SessionBus bus;
    testing::ScopedEnvironment bus_address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
    testing::TempFolder temporary{"vantrel-tmp"};
    testing::ScopedEnvironment tmpdir{"TMPDIR", temporary.path().string()};
    std::string package;

    // `padding` bytes in an ar member of their own after the package's data
    // make a large artefact whose signature takes long to check.
    UpdateScene(int authorisation_status, bool installs, std::size_t padding = 0, bool waits = false)
        : package(padded(testing::build_debian_package({.version = "0.1.0~build.8"}), padding)) {
        feed.put("vantrel-desktop.deb", package);
        feed.put(
            "latest.json",
            json({{"version", "0.1.0-build.8"},
                  {"pub_date", "2026-12-16T12:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64", {{"url", feed.url("/vantrel-desktop.deb")}, {"signature", key.sign(package)}}}}}})
                .dump());
        feed.set_routes({{"/desktop/latest.json", {{"file", "latest.json"}}},
                         {"/vantrel-desktop.deb", {{"file", "vantrel-desktop.deb"}, {"sent_mark", "artefact-sent"}}}});
        const auto at = [&](const char* name) { return "'" + (temp.path() / name).string() + "'"; };
        script(
            "authorise",
            "printf '%s\\n' \"$@\" > " + at("arguments") + "\necho prompt >> " + at("prompts") + "\necho $PPID > " +
                at("waiter-pid") + "\nfor last; do :; done\ncp \"$last\" " + at("handed.deb") + "\n" +
                (waits ? "while [ ! -e " + at("release") + " ] && [ -d " + at(".") + " ]; do sleep 0.1; done\n" : "") +
                (installs ? "printf 'installed 0.1.0~build.8' > " + at("dpkg") + "\n" : "") + "exit " +
                std::to_string(authorisation_status));
        script("query", "cat " + at("dpkg"));
        testing::write_file(temp.path() / "dpkg", "installed 0.1.0~build.7+569be990e358");
        // Every hand-off leaves its lock file: the scenes start as any start after the first does.
        testing::write_file(runtime.path() / "vantrel-desktop-update.lock", "");
    }
    ~UpdateScene() { testing::write_file(temp.path() / "release", ""); }
    std::filesystem::path script(const char* name, const std::string& body) const {
        const auto file = temp.path() / name;
        testing::write_file(file, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    }
    std::vector<std::string> arguments(const std::filesystem::path& relaunch) const {
        return {feed.url("/desktop/latest.json"),     key.public_key_base64(),          feed.ca_file().string(),
                (temp.path() / "authorise").string(), (temp.path() / "query").string(), relaunch.string()};
    }
    static std::string padded(std::string package, std::size_t padding) {
        if (padding == 0) return package;
        char header[80];  // 60 used; room for any padding figure
        std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", "padding/", "0", "0", "0", "100644",
                      padding);
        package.append(header, 60).append(padding + padding % 2, '\0');
        return package;
    }
    bool artefact_sent() const { return std::filesystem::exists(feed.folder() / "artefact-sent"); }
    std::size_t prompts() const {
        const auto file = temp.path() / "prompts";
        return std::filesystem::exists(file) ? testing::lines_of(testing::read_file(file)).size() : 0;
    }
    // What is left in the temporary folder (nothing once the hand-off has ended).
    std::string leftovers() const {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(temporary.path())) {
            names += entry.path().filename().string() + " ";
        }
        return names;
    }
    std::size_t manifest_requests() const {
        if (!std::filesystem::exists(feed.folder() / "requests.jsonl")) return 0;
        const auto requests = feed.requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const json& request) { return request["path"] == "/desktop/latest.json"; });
    }
};

// Private memory (clean and dirty) of a process, in kB, from smaps_rollup.
long private_memory_kb(int pid) {
    long total = 0;
    for (const auto& line : testing::lines_of(testing::read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"))) {
        if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
            total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// What each descriptor of a process refers to, by number.
std::map<int, std::string> descriptors_of(int pid) {
    std::map<int, std::string> found;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code error;
        found[std::stoi(entry.path().filename().string())] =
            std::filesystem::read_symlink(entry.path(), error).string();
    }
    return found;
}

TEST(UpdateApplication, ANewerSignedPackageIsHandedOffAndTheNewVersionStartedOnceInstalled) {
    ASSERT_TRUE(has_display()) << "this test needs a display: run it under xvfb-run";
    UpdateScene scene(0, true);
    const auto relaunched = scene.temp.path() / "relaunched";
    // The relaunch records the failure variable and any launch token it got.
    const auto relaunch = scene.script(
        "relaunch", "echo \"relaunched$VANTREL_UPDATE_FAILED${DESKTOP_STARTUP_ID-}${XDG_ACTIVATION_TOKEN-}\" > '" +
                        relaunched.string() + ".partial' && mv '" + relaunched.string() + ".partial' '" +
                        relaunched.string() + "'");
    AppProcess app(scene.arguments(relaunch), scene.temp.path() / "stderr", scene.temp.path() / "data");
    ASSERT_TRUE(app.started());
    const auto ended = app.ended();
    ASSERT_TRUE(ended.has_value()) << "the application did not end after the hand-off";
    ASSERT_TRUE(WIFEXITED(*ended));
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
    EXPECT_EQ(update_lines(scene.temp.path() / "stderr"), std::vector<std::string>{});

    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(relaunched); }))
        << "the application was not started again after the install";
    EXPECT_EQ(testing::read_file(relaunched), "relaunched\n");
    const auto arguments = testing::lines_of(testing::read_file(scene.temp.path() / "arguments"));
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[0], VANTREL_UPDATE_INSTALLER);
    EXPECT_EQ(arguments[1], "0.1.0~build.8");
    EXPECT_EQ(arguments[2], package_sha256(scene.package));
    EXPECT_EQ(testing::read_file(scene.temp.path() / "handed.deb"), scene.package);
    EXPECT_EQ(scene.leftovers(), "");
}

TEST(UpdateApplication, ADismissedPromptStartsTheApplicationAgainWithOneLineAndNoSecondPrompt) {
    ASSERT_TRUE(has_display()) << "this test needs a display: run it under xvfb-run";
    UpdateScene scene(126, false);
    // The relaunch starts the same application again (with the same test
    // arguments); its error stream is whatever the waiting process gave it.
    const auto second_pid = scene.temp.path() / "pid-again";
    std::string command = "echo $$ > '" + second_pid.string() + "'\nexec '" VANTREL_UPDATE_TEST_APP "'";
    for (const auto& argument : scene.arguments(scene.temp.path() / "relaunch")) command += " '" + argument + "'";
    const auto relaunch = scene.script("relaunch", command);

    const auto errors = scene.temp.path() / "stderr";
    AppProcess app(scene.arguments(relaunch), errors, scene.temp.path() / "data");
    ASSERT_TRUE(app.started());
    const auto ended = app.ended();
    ASSERT_TRUE(ended.has_value() && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);

    // The relaunched run writes its line to the error stream the first run had.
    const std::vector<std::string> expected = {
        "Desktop update check failed: the update to vantrel-desktop 0.1.0~build.8 was not installed: the "
        "authorisation was dismissed"};
    ASSERT_TRUE(testing::wait_until([&] { return !update_lines(errors).empty(); }, std::chrono::seconds(60)))
        << "the application was not started again with its failure line on the first run's error stream";
    const auto requests = scene.manifest_requests();
    const int again = std::stoi(testing::read_file(second_pid));
    ASSERT_TRUE(testing::wait_until([] {
        std::string found;
        return testing::run_program({"xdotool", "search", "--name", "^Vantrel Test$"}, &found) && !found.empty();
    }));
    EXPECT_EQ(::kill(again, 0), 0) << "the application started again does not run on";
    // Given time to ask, the run started again asks the feed nothing.
    EXPECT_FALSE(testing::wait_until([&] { return scene.manifest_requests() > requests; }, std::chrono::seconds(5)));
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(update_lines(errors), expected);
    EXPECT_EQ(scene.prompts(), 1u);
    EXPECT_EQ(scene.leftovers(), "");
    ::kill(again, SIGTERM);
    testing::wait_until([&] { return ::kill(again, 0) != 0; });
}

// The relaunch says why before it hands over to a window opened during the
// prompt (which holds the session's one instance).
TEST(UpdateApplication, TheRelaunchSaysHowTheInstallEndedEvenWhenAnotherWindowIsOpenOrTheDisplayHasGone) {
    ASSERT_TRUE(has_display()) << "this test needs a display: run it under xvfb-run";
    struct Case {
        const char* what;
        int authorisation_status;
        bool installs;
        bool display_gone;  // else a window opened during the prompt holds the session's one instance
        std::string line;
    };
    const std::string failure_line =
        "Desktop update check failed: the update to vantrel-desktop 0.1.0~build.8 was not installed: the "
        "authorisation was dismissed";
    const std::vector<Case> cases = {
        {"dismissed, another window open", 126, false, false, failure_line},
        {"installed, another window open", 0, true, false,
         "Desktop update installed: vantrel-desktop 0.1.0~build.8 starts at the next launch, once the window already "
         "open has been closed"},
        {"dismissed, the display gone", 126, false, true, failure_line},
        {"installed, the display gone", 0, true, true,
         "Desktop update installed: vantrel-desktop 0.1.0~build.8 starts at the next launch"},
    };
    for (const auto& c : cases) {
        UpdateScene scene(c.authorisation_status, c.installs, 0, true);
        const auto relaunched = scene.temp.path() / "relaunched";
        std::string command = "touch '" + relaunched.string() + "'\nexec " +
                              (c.display_gone ? "env -u DISPLAY -u WAYLAND_DISPLAY " : "") +
                              "'" VANTREL_UPDATE_TEST_APP "'";
        for (const auto& argument : scene.arguments(scene.temp.path() / "relaunch")) command += " '" + argument + "'";
        const auto relaunch = scene.script("relaunch", command);
        const auto errors = scene.temp.path() / "stderr";
        AppProcess first(scene.arguments(relaunch), errors, scene.temp.path() / "data");
        ASSERT_TRUE(first.started()) << c.what;
        const auto ended = first.ended();
        ASSERT_TRUE(ended.has_value() && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << c.what;
        ASSERT_TRUE(testing::wait_until([&] { return scene.prompts() == 1u; })) << c.what;

        std::optional<AppProcess> second;
        if (!c.display_gone) {
            second.emplace(scene.arguments(relaunch), scene.temp.path() / "stderr-second", scene.temp.path() / "data");
            ASSERT_TRUE(second->started()) << c.what;
            testing::XClient x;
            ASSERT_TRUE(x.connected());
            ASSERT_TRUE(
                testing::wait_until([&] { return !x.windows_of(second->pid()).empty(); }, std::chrono::seconds(60)))
                << c.what;
        }

        testing::write_file(scene.temp.path() / "release", "");
        ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(relaunched); }, std::chrono::seconds(60)))
            << c.what;
        const std::string ending = c.display_gone ? "failed to start: cannot open a display" : " is already running";
        ASSERT_TRUE(testing::wait_until([&] { return testing::read_file(errors).find(ending) != std::string::npos; },
                                        std::chrono::seconds(60)))
            << c.what << ": the relaunch did not end as expected: " << testing::read_file(errors);
        EXPECT_TRUE(testing::wait_until([&] { return update_lines(errors) == std::vector<std::string>{c.line}; }))
            << c.what << ": " << testing::read_file(errors);
        EXPECT_EQ(scene.prompts(), 1u) << c.what;
        if (second) {
            ::kill(second->pid(), SIGTERM);
            second->ended();
        }
    }
}

TEST(UpdateApplication, ALaunchDuringThePromptChecksNothingAndTheWaiterHoldsLittle) {
    ASSERT_TRUE(has_display()) << "this test needs a display: run it under xvfb-run";
    UpdateScene scene(126, false, 0, true);
    const auto relaunched = scene.temp.path() / "relaunched";
    const auto relaunch = scene.script("relaunch", "echo relaunched >> '" + relaunched.string() + "'");
    AppProcess first(scene.arguments(relaunch), scene.temp.path() / "stderr", scene.temp.path() / "data");
    ASSERT_TRUE(first.started());
    const auto ended = first.ended();
    ASSERT_TRUE(ended.has_value() && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
    // The waiter outlives the application and asks in its own time.
    ASSERT_TRUE(testing::wait_until([&] { return scene.prompts() == 1u; }));

    // The prompt is open and the window gone: the user starts the application again.
    const auto second_errors = scene.temp.path() / "stderr-second";
    AppProcess second(scene.arguments(relaunch), second_errors, scene.temp.path() / "data");
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(testing::wait_until([&] { return !update_lines(second_errors).empty(); }, std::chrono::seconds(60)));
    testing::XClient x;
    ASSERT_TRUE(x.connected());
    ASSERT_TRUE(testing::wait_until([&] { return !x.windows_of(second.pid()).empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(
        update_lines(second_errors),
        std::vector<std::string>{"Desktop update check skipped: an update of the application is being installed"});
    EXPECT_EQ(scene.manifest_requests(), 1u);

    // The waiting process holds a small part of what an application holds, and
    // none of the application's descriptors.
    const int waiter = std::stoi(testing::read_file(scene.temp.path() / "waiter-pid"));
    const long waiter_memory = private_memory_kb(waiter);
    const long application_memory = private_memory_kb(second.pid());
    std::cout << "private memory: waiting process " << waiter_memory << " kB, application " << application_memory
              << " kB\n";
    EXPECT_GT(waiter_memory, 0);
    EXPECT_LT(waiter_memory * 4, application_memory);
    const auto lock_file = scene.runtime.path() / "vantrel-desktop-update.lock";
    for (const auto& [number, target] : descriptors_of(waiter)) {
        if (number <= 2) continue;
        EXPECT_TRUE(target == lock_file.string() || target == "anon_inode:[pidfd]" || target == "anon_inode:[signalfd]")
            << number << " " << target;
    }
    EXPECT_EQ(descriptors_of(waiter).at(2), (scene.temp.path() / "stderr").string());

    ::kill(second.pid(), SIGTERM);
    second.ended();
    testing::write_file(scene.temp.path() / "release", "");
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(relaunched); }));
    EXPECT_FALSE(testing::wait_until([&] { return testing::lines_of(testing::read_file(relaunched)).size() > 1; },
                                     std::chrono::seconds(2)));
    EXPECT_EQ(scene.prompts(), 1u);
    EXPECT_EQ(scene.leftovers(), "");
}

TEST(UpdateApplication, ClosingTheWindowDuringTheChecksEndsTheAppAtOnceWithoutAPrompt) {
    ASSERT_TRUE(has_display()) << "this test needs a display: run it under xvfb-run";
    struct Case {
        const char* what;
        std::size_t padding;
        bool slow_query;  // a package query that does not end by itself
    };
    // Once the whole artefact has reached the application, what follows is its
    // signature check, then the package check and the hand-off. The installed-
    // package check comes before the download.
    const std::vector<Case> cases = {
        {"during the signature check", std::size_t{384} << 20, false},
        {"during the installed-package check", 0, true},
    };
    for (const auto& c : cases) {
        UpdateScene scene(0, true, c.padding);
        const auto query_started = scene.temp.path() / "query-started";
        if (c.slow_query) scene.script("query", "touch '" + query_started.string() + "'\nexec sleep 600");
        const auto relaunch = scene.script("relaunch", "touch '" + (scene.temp.path() / "relaunched").string() + "'");
        AppProcess app(scene.arguments(relaunch), scene.temp.path() / "stderr", scene.temp.path() / "data");
        ASSERT_TRUE(app.started());
        testing::XClient x;
        ASSERT_TRUE(x.connected());
        std::vector<testing::XWindowId> windows;
        ASSERT_TRUE(testing::wait_until([&] { return !(windows = x.windows_of(app.pid())).empty(); },
                                        std::chrono::seconds(60)));
        ASSERT_TRUE(testing::wait_until(
            [&] { return c.slow_query ? std::filesystem::exists(query_started) : scene.artefact_sent(); },
            std::chrono::seconds(120)))
            << c.what;
        x.close_as_window_manager(windows.front());

        const auto ended = app.ended();
        ASSERT_TRUE(ended.has_value()) << c.what << ": the application did not end after its window was closed";
        ASSERT_TRUE(WIFEXITED(*ended));
        EXPECT_EQ(WEXITSTATUS(*ended), 0);
        EXPECT_EQ(scene.prompts(), 0u) << c.what << ": the hand-off ran after the window was closed";
        EXPECT_EQ(update_lines(scene.temp.path() / "stderr"), std::vector<std::string>{}) << c.what;
        EXPECT_FALSE(std::filesystem::exists(scene.temp.path() / "relaunched")) << c.what;
        EXPECT_EQ(scene.leftovers(), "") << c.what;
        if (c.slow_query) {
            EXPECT_FALSE(scene.artefact_sent()) << "the artefact was downloaded before the package check";
        }
    }
}

TEST(UpdateApplication, AFailingCheckWritesItsOneLineAndTheWindowStays) {
    ASSERT_TRUE(has_display()) << "this test needs a display: run it under xvfb-run";
    TestFeed feed;
    feed.set_routes({{"/desktop/latest.json", {{"status", 404}}}});
    testing::TempFolder temp;
    const auto error_file = temp.path() / "stderr";
    AppProcess app({feed.url("/desktop/latest.json"), SigningKey().public_key_base64(), feed.ca_file().string(),
                    "/nonexistent/authorise", "/nonexistent/query", "/nonexistent/relaunch"},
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
