// Command routing: permission check, service handlers, application commands,
// and the one-shot reply.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/commands.h"
#include "platform/executor.h"

namespace vantrel::platform {
namespace {

// Sends commands through a CommandRouter built from small lambdas and compares what each Reply
// delivered. The Router fixture's handlers store the invocation they got in seen_, and its
// permission check notes each key it is asked about in checked_, which lets a test see whether the
// check was consulted at all. send joins dispatch and reply into one returned Answer. Key parsing
// and the one-shot Reply are tested without the router, the latter with two threads answering at
// once.
struct Answer {
    bool ok = false;
    nlohmann::json value;
};

class Router : public ::testing::Test {
protected:
    // The window service has no commands, yet the check below grants plugin:window|title, so a
    // granted command without a handler can be tested. The lambdas use seen_ and checked_, which
    // are constructed after router_; that holds because they run only during a dispatch.
    Router()
        : executor_(1),
          router_({Service{"opener",
                           "",
                           {{"open_url",
                             [this](Invocation inv, Reply reply) {
                                 seen_ = inv;
                                 reply.resolve({{"opened", inv.args["url"]}});
                             }}}},
                   Service{"window", "", {}}},
                  {{"engine_connect",
                    [this](Invocation inv, Reply reply) {
                        seen_ = inv;
                        reply.resolve("connected");
                    }}},
                  [this](std::string_view key, const Caller& caller) {
                      // Noted before the decision, so refused keys are recorded too.
                      checked_.emplace_back(key);
                      return caller.origin == OriginContext::local && caller.window_label == "main" &&
                             (key == "plugin:opener|open_url" || key == "plugin:window|title");
                  }) {}

    // Relies on the handlers answering before dispatch returns: the callback writes to the local
    // answer by reference, so a handler that kept its reply for later would write to a variable
    // that is gone.
    Answer send(std::string command, nlohmann::json args, Caller caller) {
        std::optional<Answer> answer;
        router_.dispatch(Invocation{command, std::move(args), std::move(caller),
                                    AppHandle(config_, folder_, environment_, executor_)},
                         Reply(command, [&](bool ok, nlohmann::json value) { answer = Answer{ok, std::move(value)}; }));
        EXPECT_TRUE(answer.has_value()) << command << " was not answered";
        // An unanswered command has already failed the expectation; the default Answer, not ok
        // with a null value, lets the test go on.
        return answer.value_or(Answer{});
    }

    ApplicationConfig config_;
    Result<std::filesystem::path> folder_ = std::filesystem::path("/opt/app");
    Environment environment_;
    Executor executor_;
    CommandRouter router_;
    // Stays empty until a handler runs; a refused or unknown command leaves it as it was.
    std::optional<Invocation> seen_;
    std::vector<std::string> checked_;
};

const Caller main_local{"main", "main", OriginContext::local, "vantrel-desktop://app/"};

TEST_F(Router, AnswersEachKindOfCommand) {
    const Caller other_window{"other", "other", OriginContext::local, "vantrel-desktop://app/"};
    const Caller remote{"main", "main", OriginContext::remote, "https://example.com/"};
    struct Case {
        std::string command;
        Caller caller;
        bool ok;
        nlohmann::json value;
    };
    // The check comes before the lookup: open_path has no handler, yet the answer speaks of the
    // ACL. engine_connect succeeds even for the remote caller, since application commands skip the
    // check. Without a bar, plugin:opener is no service key and is looked up as an application
    // command. The empty name leaves two spaces in its message.
    const std::vector<Case> cases{
        {"plugin:opener|open_url", main_local, true, {{"opened", "https://example.com/a?b=1"}}},
        {"plugin:opener|open_url", other_window, false, "Command plugin:opener|open_url not allowed by ACL"},
        {"plugin:opener|open_url", remote, false, "Command plugin:opener|open_url not allowed by ACL"},
        {"plugin:opener|open_path", main_local, false, "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:window|title", main_local, false, "Command plugin:window|title is not available in this host"},
        {"engine_connect", remote, true, "connected"},
        {"Engine_Connect", main_local, false, "Command Engine_Connect not found"},
        {"plugin:opener", main_local, false, "Command plugin:opener not found"},
        {"", main_local, false, "Command  not found"},
    };
    for (const auto& c : cases) {
        auto answer = send(c.command, {{"url", "https://example.com/a?b=1"}}, c.caller);
        EXPECT_EQ(answer.ok, c.ok) << c.command;
        EXPECT_EQ(answer.value, c.value) << c.command;
    }
}

TEST_F(Router, ChecksOnlyServiceCommandsAndHandsTheInvocationOver) {
    send("engine_connect", nlohmann::json::object(), main_local);
    EXPECT_TRUE(checked_.empty());
    ASSERT_TRUE(seen_.has_value());
    EXPECT_EQ(seen_->app.resource_folder().value(), "/opt/app");

    send("plugin:opener|open_url", {{"url", "mailto:a@b.c"}}, main_local);
    // One entry after both sends: the application command added none and the service command was
    // checked exactly once.
    EXPECT_EQ(checked_, std::vector<std::string>{"plugin:opener|open_url"});
    EXPECT_EQ(seen_->command, "plugin:opener|open_url");
    EXPECT_EQ(seen_->args["url"], "mailto:a@b.c");
    EXPECT_EQ(seen_->caller.window_label, "main");
}

TEST(CommandKey, ParsesOnlyTheServiceForm) {
    struct Case {
        std::string name;
        std::optional<std::pair<std::string, std::string>> key;
    };
    // The split is at the first bar, so plugin:a|b|c gives service a and command b|c. An empty
    // half on either side gives no key, and the prefix is case sensitive.
    const std::vector<Case> cases{
        {"plugin:opener|open_url", std::pair{"opener", "open_url"}},
        {"plugin:a|b|c", std::pair{"a", "b|c"}},
        {"plugin:|x", std::nullopt},
        {"plugin:x|", std::nullopt},
        {"plugin:x", std::nullopt},
        {"engine_connect", std::nullopt},
        {"Plugin:x|y", std::nullopt},
    };
    for (const auto& c : cases) {
        auto key = parse_command_key(c.name);
        // Must stop the test on a mismatch, because the comparisons below read both optionals.
        ASSERT_EQ(key.has_value(), c.key.has_value()) << c.name;
        if (key) {
            EXPECT_EQ(key->service, c.key->first) << c.name;
            EXPECT_EQ(key->command, c.key->second) << c.name;
        }
    }
}

TEST(ReplyTest, FirstAnswerWinsAcrossThreadsAndADroppedReplyStillAnswers) {
    std::vector<Answer> answers;
    std::mutex mutex;
    auto sink = [&](bool ok, nlohmann::json value) {
        // The two threads could both get here if the one-shot rule broke; the lock keeps that a
        // clean count of two and not a data race.
        std::lock_guard lock(mutex);
        answers.push_back({ok, std::move(value)});
    };
    {
        // Leaving the block joins both threads and then destroys the last copy of the reply, so
        // the count below also shows that destruction adds no second answer. Either thread may
        // win, so the value is not checked.
        Reply reply("race", sink);
        std::jthread a([reply] { reply.resolve(1); });
        std::jthread b([reply] { reply.reject("late"); });
    }
    ASSERT_EQ(answers.size(), 1u);

    answers.clear();
    {
        // Destroyed unanswered at the end of the block, which must itself produce a rejection
        // naming the command.
        Reply forgotten("engine_connect", sink);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].value, "Command engine_connect ended without a reply");
}

}  // namespace
}  // namespace vantrel::platform
