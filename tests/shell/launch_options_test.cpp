// The command line: --automation is the one argument the application takes;
// anything else, and anything that only looks like it, changes nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/launch_options.h"

namespace vantrel::shell {
namespace {

TEST(LaunchOptions, OnlyTheExactAutomationArgumentAfterTheProgramNameAllowsAutomation) {
    struct Case {
        std::vector<const char*> argv;
        bool automation;
    };
    const std::vector<Case> cases = {
        {{"vantrel-desktop"}, false},
        {{"vantrel-desktop", "--automation"}, true},
        {{"vantrel-desktop", "https://vantreltest.com/", "--unknown", "--automation", "-x"}, true},
        {{"vantrel-desktop", "--automation=1"}, false},
        {{"vantrel-desktop", "--Automation"}, false},
        {{"vantrel-desktop", "-automation"}, false},
        {{"vantrel-desktop", "automation"}, false},
        // The program's own name is not an argument.
        {{"--automation"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const char* argument : c.argv) line += std::string(argument) + " ";
        EXPECT_EQ(read_launch_options(static_cast<int>(c.argv.size()), c.argv.data()).automation, c.automation) << line;
    }
}

}  // namespace
}  // namespace vantrel::shell
