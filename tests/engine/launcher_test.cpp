/*
 * Runs launch_engine against small shell scripts placed where the engine's runtime belongs, and
 * judges it by the returned result and by what the script leaves behind. The recording script
 * learns its output path from the environment, so that variable has to be set before the
 * environment is taken for the launch. The script runs on its own after the launch returns, so its
 * record file and its /proc entry are polled for rather than checked once.
 */
#include "engine/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace vantrel::engine {
namespace {

using testing::ScopedEnvironment;
using testing::TempFolder;

// A runtime that records its arguments, its standard streams and its process
// id, one per line, into $VANTREL_TEST_RECORD (written whole, then renamed).
const char* recording_runtime = R"sh(#!/bin/sh
out="$VANTREL_TEST_RECORD"
streams=$(for stream in 0 1 2; do echo "fd$stream=$(readlink /proc/$$/fd/$stream)"; done)
{
  echo "pid=$$"
  echo "$streams"
  for argument in "$@"; do echo "arg=$argument"; done
} > "$out.partial"
mv "$out.partial" "$out"
)sh";

// Both lifetimes start the engine alike: an engine that ends with the
// application is started another way (tied to this process).
class EachLifetime : public ::testing::TestWithParam<EngineLifetime> {};
INSTANTIATE_TEST_SUITE_P(Launcher, EachLifetime,
                         ::testing::Values(EngineLifetime::outlives_application, EngineLifetime::ends_with_application),
                         [](const auto& lifetime) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // suffixes, and they must differ from each other.
                             return lifetime.param == EngineLifetime::outlives_application ? "OutlivesApplication"
                                                                                           : "EndsWithApplication";
                         });

TEST_P(EachLifetime, PassesScriptAndVersionAsWholeArgumentsWithStreamsOnTheNullDevice) {
    TempFolder temp;
    // The spaces are deliberate: a path split at them would arrive as several arguments and upset
    // the line count below.
    auto resources = temp.path() / "Vantrel Test" / "app resources";
    auto runtime = resources / "desktop-runtime" / "node";
    testing::write_file(runtime, recording_runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto record = temp.path() / "record.txt";
    ScopedEnvironment record_env("VANTREL_TEST_RECORD", record.string());

    auto launched = launch_engine(resources, "0.1.0-build.7+569be990e358", platform::current_environment(), GetParam());
    ASSERT_TRUE(launched) << launched.error();
    // The rename makes the file appear complete, so its existence is enough to start reading.
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(record); }));

    auto lines = testing::lines_of(testing::read_file(record));
    // One pid line, three stream lines and three arguments; stopping here on a mismatch also keeps
    // the indexing below in range.
    ASSERT_EQ(lines.size(), 7u) << testing::read_file(record);
    EXPECT_EQ(lines[1], "fd0=/dev/null");
    EXPECT_EQ(lines[2], "fd1=/dev/null");
    EXPECT_EQ(lines[3], "fd2=/dev/null");
    EXPECT_EQ(lines[4], "arg=" + (resources / "desktop-runtime" / "engine" / "dist" / "index.js").string());
    EXPECT_EQ(lines[5], "arg=--release-version");
    EXPECT_EQ(lines[6], "arg=0.1.0-build.7+569be990e358");

    // The runtime has exited; it must be reaped, not left as a zombie.
    auto proc = std::filesystem::path("/proc") / lines[0].substr(4);
    // Dropping the four characters of "pid=" turns "pid=4321" into /proc/4321. A zombie keeps that
    // entry, so only reaping makes it vanish.
    EXPECT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(proc); })) << "zombie left at " << proc;
}

TEST_P(EachLifetime, ReportsAMissingRuntimeOrResourceFolderAtOnce) {
    TempFolder resources;
    auto missing = launch_engine(resources.path(), "1.0.0", {}, GetParam());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Vantrel Engine did not start: No such file or directory");

    // A failed folder lookup is passed in as the argument itself, and its reason must survive
    // behind the launcher's prefix.
    auto unknown = launch_engine(platform::fail("no executable path"), "1.0.0", {}, GetParam());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Could not find Desktop resources: no executable path");
}

TEST(Launcher, AStartedRuntimeWithoutTheScriptIsStillASuccessfulLaunch) {
    TempFolder resources;
    auto runtime = resources.path() / "desktop-runtime" / "node";
    testing::write_file(runtime, "#!/bin/sh\nexit 3\n");
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // Success means only that the runtime could be executed; its exit status of 3 does not turn
    // the launch into a failure.
    EXPECT_TRUE(launch_engine(resources.path(), "1.0.0", {}));
}

}  // namespace
}  // namespace vantrel::engine
