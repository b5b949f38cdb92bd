// Programs run to their end with their output read: what is kept of a flood,
// and a stop that ends the program with what it started.
#include <sys/wait.h>

#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace vantrel::platform {
namespace {

// Output beyond the limit is read (the program is never held up by a full
// pipe) and dropped, never kept in memory nor quoted.
TEST(RunReadingOutput, KeepsTheOutputUpToItsLimitAndReadsTheRestToTheProgramsEnd) {
    struct Case {
        const char* what;
        std::size_t bytes_written;
        std::optional<std::size_t> limit;  // none: the default
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"within the default limit", 1000, std::nullopt, 1000},
        {"a flood past the default 64 KiB", 1 << 20, std::nullopt, 64 * 1024},
        {"past a limit of 10 bytes", 5000, 10, 10},
    };
    for (const auto& c : cases) {
        const ProgramCall call{"/bin/sh",
                               {"-c", "head -c " + std::to_string(c.bytes_written) + " /dev/zero | tr '\\0' x"}};
        auto end = c.limit ? run_reading_output(call, current_environment(), {}, *c.limit)
                           : run_reading_output(call, current_environment(), {});
        ASSERT_TRUE(end.ok()) << c.what << ": " << end.error();
        EXPECT_TRUE(WIFEXITED(end->wait_status) && WEXITSTATUS(end->wait_status) == 0) << c.what;
        EXPECT_EQ(end->output.size(), c.kept) << c.what;
        EXPECT_EQ(end->output.find_first_not_of('x'), std::string::npos) << c.what;
    }
}

// Stopped (the application is closing), the program ends at once with what
// it started: nothing it started holds the output open or runs on.
TEST(RunReadingOutput, AStopEndsTheProgramAndWhatItStarted) {
    testing::TempFolder folder;
    const auto started_file = folder.path() / "started";
    const ProgramCall call{"/bin/sh", {"-c", "sleep 600 & echo $! > '" + started_file.string() + "'; wait"}};
    std::stop_source stop;
    bool started = false;
    std::thread stopper([&] {
        started = testing::wait_until([&] { return !testing::read_file(started_file).empty(); });
        stop.request_stop();
    });
    const auto end = run_reading_output(call, current_environment(), stop.get_token());
    stopper.join();
    ASSERT_TRUE(started) << "the program never started its child";
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), program_abandoned_message);
    const std::string grandchild = "/proc/" + std::to_string(std::stoi(testing::read_file(started_file))) + "/stat";
    EXPECT_TRUE(testing::wait_until([&] {
        const std::string stat = testing::read_file(grandchild);
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    })) << "what the program started runs on";
}

}  // namespace
}  // namespace vantrel::platform
