// The launch token of a start and the environment handed on without it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window/launch_token.h"

namespace vantrel::platform {
namespace {

TEST(LaunchToken, TheStartupIdComesFirstAndOnlyExactNamesWithAValueCount) {
    struct Case {
        const char* what;
        Environment environment;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"neither", {"HOME=/home/u"}, ""},
        {"both: X11's startup id first", {"XDG_ACTIVATION_TOKEN=wayland", "DESKTOP_STARTUP_ID=x11_TIME1"}, "x11_TIME1"},
        {"only the activation token", {"XDG_ACTIVATION_TOKEN=wayland"}, "wayland"},
        {"an empty startup id gives way", {"DESKTOP_STARTUP_ID=", "XDG_ACTIVATION_TOKEN=wayland"}, "wayland"},
        {"names that only begin like a token's",
         {"DESKTOP_STARTUP_ID_OLD=old", "XDG_ACTIVATION_TOKENS=many", "DESKTOP_STARTUP_IDX=x"},
         ""},
        {"a name without a value", {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN=wayland"}, "wayland"},
    };
    for (const auto& c : cases) EXPECT_EQ(launch_token(c.environment), c.token) << c.what;
}

TEST(LaunchToken, BothTokensAndNothingElseAreLeftOutOfTheEnvironmentHandedOn) {
    const Environment started_with = {"DESKTOP_STARTUP_ID=x11_TIME1", "DESKTOP_STARTUP_ID_OLD=old",
                                      "XDG_ACTIVATION_TOKEN=wayland", "XDG_ACTIVATION_TOKENS=many", "HOME=/home/u"};
    EXPECT_EQ(without_launch_tokens(started_with),
              (Environment{"DESKTOP_STARTUP_ID_OLD=old", "XDG_ACTIVATION_TOKENS=many", "HOME=/home/u"}));
}

}  // namespace
}  // namespace vantrel::platform
