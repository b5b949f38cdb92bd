/*
 * Checks which engine engine_connect answers with, and how long it waits, by handing it the file
 * read, probe, launch, pause and clock as replaceable steps. The fixture holds the counters and
 * the simulated clock those steps share; a test arranges the discovery file, the launch result or
 * a step of its own, then calls and compares. An engine's arrival is staged from on_pause, which
 * runs inside the wait. The last two tests also pass in an early answer and check when it spares a
 * probe or a read.
 */
#include "engine/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/probe.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_support.h"

namespace vantrel::engine {
namespace {

using testing::LoopbackServer;

const std::string token(40, 'k');

// Real discovery file in a temporary XDG_DATA_HOME and the real probe against
// loopback servers; the launch and the pauses are counted, and a test can make
// the engine appear at a given pause. Time is simulated: a pause moves the
// clock on by its duration, a probe by what it took.
class Connect : public ::testing::Test {
protected:
    // Declared before xdg, whose initializer needs the path; in destruction the variable is
    // restored first and the folder goes after it.
    testing::TempFolder data;
    testing::ScopedEnvironment xdg{"XDG_DATA_HOME", data.path().string()};
    // The counters are atomic because one test runs two calls on two threads over the same
    // fixture.
    std::atomic<int> launches = 0;
    std::atomic<int> pauses = 0;
    std::atomic<int> reads = 0;
    std::function<void(int)> on_pause = [](int) {};
    // Default-constructed this is a success; a test assigns a failure to make the launch step
    // fail.
    platform::Status launch_result;
    std::chrono::steady_clock::time_point clock{};

    // The JSON is put together without escaping, so the arguments must not contain quotes or
    // backslashes.
    void write_discovery(const std::string& address, const std::string& build_type,
                         const std::string& engine_token = token) {
        testing::write_file(data.path() / "Vantrel" / "engine.json",
                            R"({"address":")" + address + R"(","buildType":")" + build_type +
                                R"(","processId":1,"protocolVersion":1,"releaseVersion":"1","token":")" + engine_token +
                                "\"}");
    }

    // Each call returns a fresh set, so a test can replace one step and keep the rest. The lambdas
    // capture the fixture and share its counters and clock, whichever set they belong to.
    ConnectSteps steps() {
        return {
            .read_discovery =
                [this] {
                    ++reads;
                    return read_discovery_file();
                },
            .probe = [](const EngineConnection& connection,
                        std::chrono::milliseconds limit) { return probe_engine(connection, limit); },
            .launch =
                [this] {
                    ++launches;
                    return launch_result;
                },
            .pause =
                [this](std::chrono::milliseconds duration) {
                    // The clock moves before on_pause runs, and on_pause gets the count including
                    // this pause, so the first one is number 1.
                    clock += duration;
                    on_pause(++pauses);
                    return true;
                },
            .now = [this] { return clock; },
        };
    }
};

TEST_F(Connect, ARunningProductionEngineIsReturnedAtOnce) {
    LoopbackServer engine(200);
    // The trailing slashes must come back unchanged in the record and its JSON, while the probe
    // still has to reach the server with them.
    write_discovery(engine.address() + "//", "production");
    auto connected = engine_connect(steps());
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(*connected, (EngineConnection{engine.address() + "//", "production", token}));
    EXPECT_EQ(connection_json(*connected).dump(),
              R"({"address":")" + engine.address() + R"(//","buildType":"production","token":")" + token + "\"}");
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(pauses, 0);
}

TEST_F(Connect, StartsTheEngineAndWaitsForItsFile) {
    LoopbackServer engine(200);
    // The file appears during the second pause, so attempts one and two find nothing and the third
    // succeeds.
    on_pause = [&](int pause) {
        if (pause == 2) write_discovery(engine.address(), "production");
    };
    auto connected = engine_connect(steps());
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(connected->address, engine.address());
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(pauses, 2);  // found at the third attempt
    EXPECT_EQ(reads, 4);   // the check before the launch, then three attempts
}

TEST_F(Connect, AStaleFileIsReadAgainUntilTheNewEngineReplacesIt) {
    std::string dead_address;
    {
        // Leaving the scope stops the server, which leaves an address that was valid but no longer
        // answers.
        LoopbackServer dead(200);
        dead_address = dead.address();
    }
    LoopbackServer engine(200);
    write_discovery(dead_address, "production");
    // The launch has already happened when the file changes, so the wait must read it anew at each
    // attempt; holding on to the first record would keep probing the dead address.
    on_pause = [&](int pause) {
        if (pause == 5) write_discovery(engine.address(), "production");
    };
    auto connected = engine_connect(steps());
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(connected->address, engine.address());
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(pauses, 5);
}

TEST_F(Connect, AnEngineOfAnotherBuildTypeIsNeverProbedAndStartsTheProductionOne) {
    // Exact, case-sensitive comparison: only "production" is used.
    for (const char* build_type : {"development", "staging", "Production", "production ", ""}) {
        LoopbackServer other(200);
        LoopbackServer production(200);
        write_discovery(other.address(), build_type);
        // The fixture lives through the whole loop: without these resets the launch count would
        // add up and pause 3 would not come round again for the next build type.
        launches = 0;
        pauses = 0;
        on_pause = [&](int pause) {
            if (pause == 3) write_discovery(production.address(), "production");
        };
        auto connected = engine_connect(steps());
        ASSERT_TRUE(connected) << build_type << ": " << connected.error();
        EXPECT_EQ(connected->address, production.address()) << build_type;
        EXPECT_EQ(launches, 1) << build_type;
        // Counts connections, not requests, so even opening a socket to the other engine would
        // fail the test.
        EXPECT_EQ(other.connections(), 0) << build_type;
    }
}

TEST_F(Connect, AnEngineThatNeverAnnouncesItselfTimesOutAfterFiftyAttempts) {
    auto connected = engine_connect(steps());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "Vantrel Engine did not start within 5 seconds.");
    EXPECT_EQ(launches, 1);
    // With no file there is nothing to probe and only pauses use up time: 50 pauses of 100 ms make
    // the 5 seconds. The 51 reads are the check before the launch plus one for each of the 50
    // attempts.
    EXPECT_EQ(pauses, 50);
    EXPECT_EQ(reads, 51);
}

TEST_F(Connect, AnEngineThatNeverAnswersHoldsTheWaitForFiveSecondsInAll) {
    LoopbackServer hung(200, LoopbackServer::Answer::never);
    write_discovery(hung.address(), "production");
    // Each probe of the hung engine takes all the time it is allowed.
    std::vector<std::chrono::milliseconds> limits;
    auto hung_probe = steps();
    // Stands in for the real probe and moves the simulated clock by the whole limit, so the test
    // takes no real seconds; the server only lends its address to the file.
    hung_probe.probe = [&](const EngineConnection&, std::chrono::milliseconds limit) {
        limits.push_back(limit);
        clock += limit;
        return false;
    };
    auto connected = engine_connect(hung_probe);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "Vantrel Engine did not start within 5 seconds.");
    using std::chrono::milliseconds;
    // One full probe before the launch; after it probes and pauses share 5 s,
    // the last probe getting only what is left.
    const std::vector<milliseconds> expected = {milliseconds(1000), milliseconds(1000), milliseconds(1000),
                                                milliseconds(1000), milliseconds(1000), milliseconds(600)};
    EXPECT_EQ(limits, expected);
    // The clock starts at zero: 1000 ms before the launch, then four probes of 1000 ms, four
    // pauses of 100 ms and the last probe of 600 ms, which together are the 5000 ms of the wait.
    EXPECT_EQ(clock.time_since_epoch(), milliseconds(6000));
    EXPECT_EQ(launches, 1);
}

TEST_F(Connect, ALaunchFailureIsTheAnswerWithoutWaiting) {
    // The launch error must reach the caller word for word, and no pause may follow it.
    launch_result = platform::fail("Vantrel Engine did not start: No such file or directory");
    auto connected = engine_connect(steps());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "Vantrel Engine did not start: No such file or directory");
    EXPECT_EQ(pauses, 0);
}

TEST_F(Connect, AClosingApplicationEndsTheWait) {
    auto closing = steps();
    // A pause that returns false means the application is closing. This one leaves the clock
    // alone, so the wait has to end because of the false and not because time ran out.
    closing.pause = [this](std::chrono::milliseconds) {
        ++pauses;
        return false;
    };
    EXPECT_FALSE(engine_connect(closing));
    EXPECT_EQ(pauses, 1);
}

TEST_F(Connect, TwoCallsAtOnceAreIndependentAndBothLaunch) {
    LoopbackServer engine(200);
    // Both calls find no engine and launch; the engine appears once both have.
    std::once_flag appeared;
    // Each call stays in its pause until both have launched; otherwise the first could publish the
    // engine before the second had looked, and the second would find it without launching.
    // call_once keeps the two threads from writing the file at the same time.
    on_pause = [&](int) {
        testing::wait_until([&] { return launches == 2; });
        std::call_once(appeared, [&] { write_discovery(engine.address(), "production"); });
    };
    // Starts as a failure, so a thread that stored no result would fail the assertions below.
    platform::Result<EngineConnection> first = platform::fail("not run");
    platform::Result<EngineConnection> second = platform::fail("not run");
    std::thread a([&] { first = engine_connect(steps()); });
    std::thread b([&] { second = engine_connect(steps()); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->address, engine.address());
    EXPECT_EQ(second->address, engine.address());
    EXPECT_EQ(launches, 2);
}

// An answer of the early check, `age` old when the command runs.
EarlyAnswer early_answer(std::optional<EngineConnection> engine, std::chrono::steady_clock::time_point now,
                         std::chrono::milliseconds age, bool joined = false) {
    // Backdates the answer from the simulated clock: at clock 0 an age of 500 ms puts it at -500
    // ms, so nothing has to sleep to make it old.
    return {std::move(engine), now - age, joined};
}

TEST_F(Connect, AnEarlyAnswerIsTakenOnlyWhileItsEngineStillHoldsTheFileAndItIsRecent) {
    using std::chrono::milliseconds;
    enum class File { unchanged, restarted_elsewhere, removed };
    struct Row {
        // Names the row in failure messages, as all rows run in one test.
        const char* what;
        File file;
        bool found_engine_runs;
        milliseconds age;
        bool answered_with_found_engine;
        // Zero for a fresh answer, which is taken without a probe. One millisecond past the
        // lifetime it is 1: the file's engine is probed again and, still running, is the answer
        // without a launch.
        int probes_of_found_engine;
        int launches;
    };
    const Row rows[] = {
        {"fresh", File::unchanged, true, milliseconds(500), true, 0, 0},
        {"older than its lifetime, engine still up", File::unchanged, true, early_answer_lifetime + milliseconds(1),
         true, 1, 0},
        {"engine restarted on another port with another token", File::restarted_elsewhere, true, milliseconds(500),
         false, 0, 0},
        {"engine stopped and removed its file", File::removed, false, milliseconds(500), false, 0, 1},
        {"engine died leaving its file, older than its lifetime", File::unchanged, false,
         early_answer_lifetime + milliseconds(1), false, 0, 1},
    };
    for (const auto& row : rows) {
        // Optional, so that a row can stop the engine midway while found_record keeps its address
        // and token.
        std::optional<LoopbackServer> found(std::in_place, 200);
        const EngineConnection found_record{found->address(), "production", token};
        LoopbackServer restarted(200);
        // Unlike the found engine's token, so an answer mixing one engine's address with the
        // other's token fails the comparison.
        const std::string restarted_token(40, 'r');
        switch (row.file) {
            case File::unchanged: write_discovery(found->address(), "production"); break;
            case File::restarted_elsewhere: write_discovery(restarted.address(), "production", restarted_token); break;
            // The data folder is shared by the rows, so the file left by the row before has to be
            // deleted here; the other cases overwrite it.
            case File::removed: std::filesystem::remove(data.path() / "Vantrel" / "engine.json"); break;
        }
        if (!row.found_engine_runs) found.reset();
        launches = 0;
        // A launched engine announces itself at the first pause.
        on_pause = [&](int) { write_discovery(restarted.address(), "production", restarted_token); };

        // The clock is not reset between rows and moves on with each pause, so the age is counted
        // back from its present value.
        auto connected = engine_connect(steps(), early_answer(found_record, clock, row.age));
        ASSERT_TRUE(connected) << row.what << ": " << connected.error();
        if (row.answered_with_found_engine) {
            EXPECT_EQ(*connected, found_record) << row.what;
        } else {
            EXPECT_EQ(*connected, (EngineConnection{restarted.address(), "production", restarted_token})) << row.what;
        }
        // The count is kept by the server itself, so it can be compared only in rows where that is
        // still running.
        if (found) {
            EXPECT_EQ(found->connections(), row.probes_of_found_engine) << row.what;
        }
        EXPECT_EQ(launches, row.launches) << row.what;
    }
}

TEST_F(Connect, AnEarlyCheckThatFoundNoEngineSkipsTheFirstCheckOnlyWhenItWasWaitedFor) {
    // The file names an engine that has gone: the early check found none.
    std::string dead_address;
    {
        LoopbackServer dead(200);
        dead_address = dead.address();
    }
    for (bool joined : {true, false}) {
        write_discovery(dead_address, "production");
        reads = 0;
        // Starts at -1, so a launch that never ran cannot pass for one made after zero reads.
        int reads_before_launch = -1;
        auto counted = steps();
        counted.launch = [&] {
            // Taken at the launch, because reads goes on rising during the wait that follows.
            reads_before_launch = reads;
            return platform::Status{};
        };
        (void)engine_connect(counted, early_answer(std::nullopt, clock, std::chrono::milliseconds(10), joined));
        // An answer the command waited for is as new as a check of its own, so the launch comes
        // after 0 reads. One that ended earlier may have missed an engine started since, so the
        // file is read once first.
        EXPECT_EQ(reads_before_launch, joined ? 0 : 1) << (joined ? "waited for" : "ended before the command");
    }
}

}  // namespace
}  // namespace vantrel::engine
