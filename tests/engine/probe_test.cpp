/*
 * Exercises probe_engine against loopback servers that record what reaches them. Each test pairs
 * the yes-or-no result with what the server saw where that matters, because a plain no can mean
 * that nothing was sent, that the answer was unwelcome or that none came.
 */
#include "engine/probe.h"

#include <gtest/gtest.h>

#include "tests/support/loopback_server.h"
#include "tests/support/test_support.h"

namespace vantrel::engine {
namespace {

using testing::LoopbackServer;

// Trailing slashes are dropped before the path is added, so `///` gives `/v1/operations`, while a
// base path is kept.
TEST(Probe, AsksForTheManifestWithTheBearerToken) {
    struct Case {
        std::string suffix;  // appended to the server's address
        std::string target;
    };
    const Case cases[] = {
        {"", "/v1/operations"},
        {"/", "/v1/operations"},
        {"///", "/v1/operations"},
        {"/base/", "/base/v1/operations"},
    };
    for (const auto& c : cases) {
        // A fresh server for each row keeps the request count at one.
        LoopbackServer server(200);
        EXPECT_TRUE(probe_engine({server.address() + c.suffix, "production", "secret-token"})) << c.suffix;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.suffix;
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_TRUE(requests[0].head.starts_with("GET "));
        // The line breaks on both sides make this match the whole header line, not a part of one.
        EXPECT_NE(requests[0].head.find("\r\nauthorization: Bearer secret-token\r\n"), std::string::npos)
            << requests[0].head;
    }
}

TEST(Probe, OnlyASuccessStatusIsYes) {
    // The edges of the range are tested from both sides: 199 and 300 are no, 200 and 299 are yes.
    const std::pair<int, bool> cases[] = {{200, true},  {204, true},  {299, true}, {199, false},
                                          {300, false}, {401, false}, {500, false}};
    for (auto [status, expected] : cases) {
        LoopbackServer server(status);
        EXPECT_EQ(probe_engine({server.address(), "production", "t"}), expected) << status;
    }
}

TEST(Probe, SendsNothingForAnUnusableAddressOrToken) {
    LoopbackServer server(200);
    EXPECT_FALSE(probe_engine({"", "production", "t"}));
    // Cuts off the scheme, leaving an address that still names the running server.
    EXPECT_FALSE(probe_engine({server.address().substr(std::string("http://").size()), "production", "t"}));
    // JSON's \u0000 lets a record's address hold a NUL; what precedes it is not the address.
    EXPECT_FALSE(probe_engine({server.address() + std::string("\0/elsewhere", 11), "production", "t"}));
    // Sent as it stands, this token would end its header line and begin another.
    EXPECT_FALSE(probe_engine({server.address(), "production", "line\r\nx-injected: 1"}));
    EXPECT_FALSE(probe_engine({server.address(), "production", "line\nbreak"}));
    // Neither may any other control character: a header value holds visible
    // characters, spaces and tabs only.
    for (std::string token : {std::string("nul\0byte", 8), std::string("bell\a"), std::string("escape\x1b[0m"),
                              std::string("delete\x7f"), std::string("\x01")}) {
        EXPECT_FALSE(probe_engine({server.address(), "production", token})) << token;
    }
    // The server would have answered 200, so the refusals above must come before any connection is
    // made.
    EXPECT_EQ(server.connections(), 0);
}

TEST(Probe, ARefusedConnectionIsNo) {
    std::string address;
    {
        // The server lives only in this block; its address outlives it and then has no listener.
        LoopbackServer closed(200);
        address = closed.address();
    }
    EXPECT_FALSE(probe_engine({address, "production", "t"}));
}

TEST(Probe, AnEngineThatNeverAnswersIsNoOnceTheTimeLimitPasses) {
    LoopbackServer server(200, LoopbackServer::Answer::never);
    EXPECT_FALSE(probe_engine({server.address(), "production", "t"}));
    // The request did arrive, so the no comes from the missing answer and not from a failed
    // connection.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Both servers answer with a success status, so the result alone could not tell which was asked;
// the counts below do.
TEST(Probe, NeverGoesThroughAProxy) {
    LoopbackServer proxy(200);
    LoopbackServer engine(204);
    testing::ScopedEnvironment http_proxy("http_proxy", proxy.address());
    testing::ScopedEnvironment all_proxy("ALL_PROXY", proxy.address());
    EXPECT_TRUE(probe_engine({engine.address(), "production", "t"}));
    EXPECT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(proxy.connections(), 0);
}

}  // namespace
}  // namespace vantrel::engine
