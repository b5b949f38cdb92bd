// The command line: --automation, --version and --help are the arguments the
// application takes; anything else, and anything that only looks like them,
// changes nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/launch_options.h"

namespace vantrel::shell {
namespace {

// Runs read_launch_options over a table of argument lists and compares the automation flag and the
// request it returns with each row's expectation. The near-miss rows fix the match as whole-word
// and case-sensitive, and the last three fix where reading starts. Automation and the request are
// judged separately, so one row can expect both.
TEST(LaunchOptions, OnlyTheExactArgumentsAfterTheProgramNameCount) {
    struct Case {
        std::vector<const char*> argv;
        bool automation;
        LaunchRequest request = LaunchRequest::window;
    };
    // Between --version and --help the first one given wins, as the two rows with both in opposite
    // order show; --automation after them still counts.
    const std::vector<Case> cases = {
        {{"vantrel-desktop"}, false},
        {{"vantrel-desktop", "--automation"}, true},
        {{"vantrel-desktop", "https://vantreltest.com/", "--unknown", "--automation", "-x"}, true},
        {{"vantrel-desktop", "--automation=1"}, false},
        {{"vantrel-desktop", "--Automation"}, false},
        {{"vantrel-desktop", "-automation"}, false},
        {{"vantrel-desktop", "automation"}, false},
        {{"vantrel-desktop", "--version"}, false, LaunchRequest::version},
        {{"vantrel-desktop", "--help"}, false, LaunchRequest::help},
        {{"vantrel-desktop", "--unknown", "--help", "--version", "--automation"}, true, LaunchRequest::help},
        {{"vantrel-desktop", "--version", "--help"}, false, LaunchRequest::version},
        {{"vantrel-desktop", "-v"}, false},
        {{"vantrel-desktop", "-h"}, false},
        {{"vantrel-desktop", "--version=1"}, false},
        {{"vantrel-desktop", "version"}, false},
        // The program's own name is not an argument.
        {{"--automation"}, false},
        {{"--version"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const char* argument : c.argv) line += std::string(argument) + " ";
        // These lists lack the closing null pointer that main's argv has, so the reader must stop
        // at the count; the empty row passes 0.
        const auto options = read_launch_options(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(options.automation, c.automation) << line;
        EXPECT_EQ(options.request, c.request) << line;
    }
}

}  // namespace
}  // namespace vantrel::shell
