#include "engine/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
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
    testing::TempFolder data;
    testing::ScopedEnvironment xdg{"XDG_DATA_HOME", data.path().string()};
    std::atomic<int> launches = 0;
    std::atomic<int> pauses = 0;
    std::atomic<int> reads = 0;
    std::function<void(int)> on_pause = [](int) {};
    platform::Status launch_result;
    std::chrono::steady_clock::time_point clock{};

    void write_discovery(const std::string& address, const std::string& build_type) {
        testing::write_file(data.path() / "Vantrel" / "engine.json",
                            R"({"address":")" + address + R"(","buildType":")" + build_type +
                                R"(","processId":1,"protocolVersion":1,"releaseVersion":"1","token":")" + token +
                                "\"}");
    }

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
        LoopbackServer dead(200);
        dead_address = dead.address();
    }
    LoopbackServer engine(200);
    write_discovery(dead_address, "production");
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
        launches = 0;
        pauses = 0;
        on_pause = [&](int pause) {
            if (pause == 3) write_discovery(production.address(), "production");
        };
        auto connected = engine_connect(steps());
        ASSERT_TRUE(connected) << build_type << ": " << connected.error();
        EXPECT_EQ(connected->address, production.address()) << build_type;
        EXPECT_EQ(launches, 1) << build_type;
        EXPECT_EQ(other.connections(), 0) << build_type;
    }
}

TEST_F(Connect, AnEngineThatNeverAnnouncesItselfTimesOutAfterFiftyAttempts) {
    auto connected = engine_connect(steps());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "Vantrel Engine did not start within 5 seconds.");
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(pauses, 50);
    EXPECT_EQ(reads, 51);
}

TEST_F(Connect, AnEngineThatNeverAnswersHoldsTheWaitForFiveSecondsInAll) {
    LoopbackServer hung(200, LoopbackServer::Answer::never);
    write_discovery(hung.address(), "production");
    // Each probe of the hung engine takes all the time it is allowed.
    std::vector<std::chrono::milliseconds> limits;
    auto hung_probe = steps();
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
    EXPECT_EQ(clock.time_since_epoch(), milliseconds(6000));
    EXPECT_EQ(launches, 1);
}

TEST_F(Connect, ALaunchFailureIsTheAnswerWithoutWaiting) {
    launch_result = platform::fail("Vantrel Engine did not start: No such file or directory");
    auto connected = engine_connect(steps());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "Vantrel Engine did not start: No such file or directory");
    EXPECT_EQ(pauses, 0);
}

TEST_F(Connect, AClosingApplicationEndsTheWait) {
    auto closing = steps();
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
    on_pause = [&](int) {
        testing::wait_until([&] { return launches == 2; });
        std::call_once(appeared, [&] { write_discovery(engine.address(), "production"); });
    };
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

}  // namespace
}  // namespace vantrel::engine
