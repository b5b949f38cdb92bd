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
        {"only the first line, control characters blanked",
         {true, exited_1, "bwrap: No permissions\x1b[31m\nsecond line\n"},
         "bubblewrap cannot set up a sandbox here: No permissions [31m"},
        {"a silent failure", {true, exited_1, ""}, "bubblewrap's trial run failed (exit status 1)"},
        {"killed by a security module", {true, killed, ""}, "bubblewrap's trial run ended by signal 31"},
        {"hung", {false, 0, ""}, "bubblewrap did not finish setting up a trial sandbox in time"},
    };
    for (const auto& c : cases) EXPECT_EQ(web_sandbox_trial_obstacle(c.outcome), c.obstacle) << c.what;

    // However bubblewrap's words are made safe, no control byte reaches the terminal, DEL included.
    for (const std::string said : {"bwrap: erased\x7f\x7f\x7fline", "bwrap: bell\x07 and escape\x1b[2K"}) {
        const auto obstacle = web_sandbox_trial_obstacle({true, exited_1, said + "\n"});
        ASSERT_TRUE(obstacle.has_value()) << said;
        EXPECT_TRUE(std::ranges::none_of(*obstacle, [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) << *obstacle;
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
