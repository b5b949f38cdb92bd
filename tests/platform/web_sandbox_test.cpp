// Whether the web process can run in WebKit's sandbox: the decision over the
// machine's settings and bubblewrap's trial run, and the trial run itself
// against stand-ins of bubblewrap (a refusal, a hang, a success).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/web_sandbox.h"
#include "tests/support/test_support.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

const WebSandboxSettings usable_settings{.bubblewrap_installed = true,
                                         .dbus_proxy_installed = true,
                                         .privileged = false,
                                         .runtime_folder = "/run/user/1000",
                                         .unprivileged_userns_clone = std::nullopt,
                                         .max_user_namespaces = std::nullopt};

TEST(WebSandbox, TheSettingsRuleItOutOnlyWhereWebKitsSandboxCannotStart) {
    struct Case {
        const char* what;
        WebSandboxSettings settings;
        std::optional<std::string> obstacle;
    };
    auto with = [](auto change) {
        WebSandboxSettings settings = usable_settings;
        change(settings);
        return settings;
    };
    const std::vector<Case> cases = {
        {"everything in place, no kernel switches", usable_settings, std::nullopt},
        {"both switches on", with([](auto& s) {
             s.unprivileged_userns_clone = 1;
             s.max_user_namespaces = 15000;
         }),
         std::nullopt},
        {"WebKit's switch set", with([](auto& s) { s.turned_off_in_environment = true; }),
         "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set in the environment (WebKit then starts no sandbox)"},
        {"WebKit's switch set as root without bubblewrap", with([](auto& s) {
             s.turned_off_in_environment = true;
             s.privileged = true;
             s.bubblewrap_installed = false;
         }),
         "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set in the environment (WebKit then starts no sandbox)"},
        {"bubblewrap missing", with([](auto& s) { s.bubblewrap_installed = false; }),
         "bubblewrap is not installed (/usr/bin/bwrap, Debian package bubblewrap)"},
        {"the D-Bus proxy missing", with([](auto& s) { s.dbus_proxy_installed = false; }),
         "xdg-dbus-proxy is not installed (/usr/bin/xdg-dbus-proxy, Debian package xdg-dbus-proxy)"},
        {"no user namespaces at all", with([](auto& s) { s.max_user_namespaces = 0; }),
         "user namespaces are turned off (sysctl user.max_user_namespaces = 0)"},
        {"no user namespaces, running as root", with([](auto& s) {
             s.max_user_namespaces = 0;
             s.privileged = true;
         }),
         std::nullopt},
        {"root without bubblewrap", with([](auto& s) {
             s.bubblewrap_installed = false;
             s.privileged = true;
         }),
         "bubblewrap is not installed (/usr/bin/bwrap, Debian package bubblewrap)"},
        {"the longest runtime folder whose proxy sockets fit",
         with([](auto& s) { s.runtime_folder = "/" + std::string(78, 'r'); }), std::nullopt},
        {"a runtime folder too deep for the proxy's sockets",
         with([](auto& s) { s.runtime_folder = "/" + std::string(79, 'r'); }),
         "the D-Bus proxy's sockets would not fit a socket address under /" + std::string(79, 'r') +
             " (a shorter XDG_RUNTIME_DIR avoids it)"},
        {"Debian's switch off", with([](auto& s) { s.unprivileged_userns_clone = 0; }),
         "unprivileged user namespaces are turned off (sysctl kernel.unprivileged_userns_clone = 0)"},
        {"Debian's switch off, running as root", with([](auto& s) {
             s.unprivileged_userns_clone = 0;
             s.privileged = true;
         }),
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(web_sandbox_obstacle(c.settings), c.obstacle) << c.what;
}

TEST(WebSandbox, TheTrialRunTellsWhyBubblewrapCannotSetUpASandbox) {
    struct Case {
        const char* what;
        SandboxTrialOutcome outcome;
        std::optional<std::string> obstacle;
    };
    const int exited_0 = 0, exited_1 = 1 << 8, killed = SIGSYS;
    const std::vector<Case> cases = {
        {"success", {true, exited_0, ""}, std::nullopt},
        {"success with a warning", {true, exited_0, "bwrap: warning\n"}, std::nullopt},
        {"a container that forbids namespaces",
         {true, exited_1, "bwrap: Creating new namespace failed: Operation not permitted\n"},
         "bubblewrap cannot set up a sandbox here: Creating new namespace failed: Operation not permitted"},
        {"only the first line, control characters escaped",
         {true, exited_1, "bwrap: No permissions\x1b[31m\nsecond line\n"},
         "bubblewrap cannot set up a sandbox here: No permissions\\x1b[31m"},
        {"a silent failure", {true, exited_1, ""}, "bubblewrap's trial run failed (exit status 1)"},
        {"killed by a security module", {true, killed, ""}, "bubblewrap's trial run ended by signal 31"},
        {"hung", {false, 0, ""}, "bubblewrap did not finish setting up a trial sandbox in time"},
    };
    for (const auto& c : cases) EXPECT_EQ(web_sandbox_trial_obstacle(c.outcome), c.obstacle) << c.what;

    // No control byte of bubblewrap's reaches the terminal: DEL, and the
    // 8-bit CSI raw (0x9b) or as UTF-8 (U+009B) included.
    for (const std::string said : {"bwrap: erased\x7f\x7f\x7fline", "bwrap: bell\x07 and escape\x1b[2K",
                                   "bwrap: raw csi\x9b"
                                   "2K",
                                   "bwrap: utf-8 csi\xc2\x9b"
                                   "2K"}) {
        const auto obstacle = web_sandbox_trial_obstacle({true, exited_1, said + "\n"});
        ASSERT_TRUE(obstacle.has_value()) << said;
        EXPECT_EQ(obstacle->find_first_of("\x07\x1b\x7f\x9b"), std::string::npos) << *obstacle;
    }
}

TEST(WebSandbox, WebKitsSwitchIsReadAsWebKitReadsIt) {
    struct Case {
        const char* what;
        const char* value;  // null: not set
        bool turned_off;
    };
    const std::vector<Case> cases = {
        {"not set", nullptr, false}, {"\"0\"", "0", false}, {"\"1\"", "1", true}, {"any other word", "yes", true}};
    for (const auto& c : cases) {
        testing::ScopedEnvironment setting(sandbox_switch,
                                           c.value ? std::optional<std::string>(c.value) : std::nullopt);
        EXPECT_EQ(read_web_sandbox_settings().turned_off_in_environment, c.turned_off) << c.what;
    }
}

class WebSandboxTrial : public ::testing::Test {
protected:
    // A stand-in for bubblewrap that records that it ran, then runs `body`.
    std::filesystem::path bubblewrap(const std::string& body) {
        const auto program = folder_.path() / "bwrap";
        testing::write_file(program, "#!/bin/sh\ntouch '" + ran().string() + "'\n" + body + "\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        return program;
    }
    std::filesystem::path ran() const { return folder_.path() / "ran"; }
    std::filesystem::path folder_path() const { return folder_.path(); }

private:
    testing::TempFolder folder_;
};

TEST_F(WebSandboxTrial, ARefusalIsReportedInBubblewrapsOwnWords) {
    auto check = WebSandboxCheck::begin(usable_settings,
                                        bubblewrap("echo 'bwrap: setting up uid map: Permission denied' >&2\nexit 1"));
    const Status usable = check.finish();
    ASSERT_FALSE(usable.ok());
    EXPECT_EQ(usable.error(), "bubblewrap cannot set up a sandbox here: setting up uid map: Permission denied");
}

TEST_F(WebSandboxTrial, AHungTrialIsStoppedWhenItsTimeIsUp) {
    auto check = WebSandboxCheck::begin(usable_settings, bubblewrap("exec sleep 600"));
    const auto started = std::chrono::steady_clock::now();
    const Status usable = check.finish(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(usable.ok());
    EXPECT_EQ(usable.error(), "bubblewrap did not finish setting up a trial sandbox in time");
}

// As bubblewrap's child in the new namespaces does while it waits for its
// parent: it outlives the parent and ignores SIGTERM.
TEST_F(WebSandboxTrial, EveryProcessOfTheTrialEndsWhenItIsStoppedOrItsCheckIsDropped) {
    const auto child_file = folder_path() / "child";
    const std::string body = "(trap '' TERM; exec sleep 600) & echo $! > '" + child_file.string() + "'\nwait";
    const auto child_gone = [&] {
        const pid_t child = std::stoi(testing::read_file(child_file));
        const std::string stat = testing::read_file("/proc/" + std::to_string(child) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;  // ended, or ended and not yet reaped
    };
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "the check dropped before it finished (a launch that cannot open a display)"
                             : "the trial out of time");
        std::filesystem::remove(child_file);
        {
            auto check = WebSandboxCheck::begin(usable_settings, bubblewrap(body));
            ASSERT_TRUE(testing::wait_until([&] { return !testing::read_file(child_file).empty(); }));
            if (!dropped) {
                EXPECT_FALSE(check.finish(100ms).ok());
            }
        }
        EXPECT_TRUE(testing::wait_until(child_gone)) << "the trial's child was left running";
    }
}

TEST_F(WebSandboxTrial, ASuccessfulTrialLeavesTheSandboxOnAndSettingsThatRuleItOutRunNoTrial) {
    EXPECT_TRUE(WebSandboxCheck::begin(usable_settings, bubblewrap("exit 0")).finish().ok());
    EXPECT_TRUE(std::filesystem::exists(ran()));
    std::filesystem::remove(ran());

    WebSandboxSettings without_namespaces = usable_settings;
    without_namespaces.max_user_namespaces = 0;
    const Status usable = WebSandboxCheck::begin(without_namespaces, bubblewrap("exit 0")).finish();
    ASSERT_FALSE(usable.ok());
    EXPECT_EQ(usable.error(), "user namespaces are turned off (sysctl user.max_user_namespaces = 0)");
    EXPECT_FALSE(std::filesystem::exists(ran()));
}

}  // namespace
}  // namespace vantrel::platform
