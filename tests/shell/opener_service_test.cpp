/*
 * Calls the opener service's command handlers directly, with no window, page or bridge in between.
 * A helper builds an application handle around a chosen environment, runs one handler and blocks
 * until its reply arrives. Two tests go through tables of bad input and compare the exact refusal.
 * The third lets the service start a small shell script, first as the desktop's default https
 * handler and then as a named program, and polls the file the script writes to learn which
 * arguments and environment it received.
 */
#include "shell/opener_service.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/executor.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace vantrel::shell {
namespace {

using nlohmann::json;

// With ok false, value holds the error, which the refusals below expect to be a plain JSON string.
struct Answer {
    bool ok;
    json value;
};

// Calls one command of the real opener service, for an application started
// with `user_environment`, and waits for its answer.
Answer call_opener(const std::string& command, json args,
                   const platform::Environment& user_environment = platform::current_environment()) {
    platform::Executor executor(1);
    platform::ApplicationConfig config;
    platform::Result<std::filesystem::path> resources = std::filesystem::path("/nonexistent");
    platform::AppHandle app(config, resources, user_environment, executor);
    auto service = opener_service(page_permissions());
    std::promise<Answer> answered;
    platform::Reply reply(command, [&](bool ok, json value) { answered.set_value({ok, std::move(value)}); });
    // The handler is called without the bridge's own permission check, so a refusal seen here
    // comes from the service itself, using the permissions it was built with.
    service.commands.at(command)(platform::Invocation{command, std::move(args), {}, app}, std::move(reply));
    return answered.get_future().get();
}

// A program that appends its arguments, one per line, to $VANTREL_TEST_RECORD,
// each followed by the value of WEBKIT_DISABLE_DMABUF_RENDERER it got.
std::filesystem::path make_recorder(const std::filesystem::path& folder) {
    auto recorder = folder / "record-url";
    // The "-unset" form prints that word only when the variable is missing, so an empty value
    // would look different. Lines are appended, so one record file shows several launches in
    // order.
    testing::write_file(recorder,
                        "#!/bin/sh\nfor a in \"$@\"; do echo \"$a ${WEBKIT_DISABLE_DMABUF_RENDERER-unset}\"; "
                        "done >> \"$VANTREL_TEST_RECORD\"\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    return recorder;
}

// A missing "url" and one of the wrong type get the same message. A bad "with" is refused even
// beside an acceptable address.
TEST(OpenerService, RefusesURLsOutsideItsScopeAndMalformedArguments) {
    const std::pair<json, std::string> cases[] = {
        {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
        {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
        {{{"url", 5}}, "Command plugin:opener|open_url needs a \"url\" string"},
        {json::object(), "Command plugin:opener|open_url needs a \"url\" string"},
        {{{"url", "https://x.test/"}, {"with", 3}}, "Command plugin:opener|open_url needs \"with\" to name a program"},
    };
    for (const auto& [args, message] : cases) {
        auto answer = call_opener("open_url", args);
        EXPECT_FALSE(answer.ok) << args;
        EXPECT_EQ(answer.value, json(message)) << args;
    }
}

// Both get the environment the user started the application with, not the
// variable the application sets for its own web view.
TEST(OpenerService, HandsAllowedURLsToTheDefaultHandlerOrTheNamedProgram) {
    testing::TempFolder temp;
    auto record = temp.path() / "opened.txt";
    testing::ScopedEnvironment record_env("VANTREL_TEST_RECORD", record.string());
    auto recorder = make_recorder(temp.path());
    // The desktop's default https handler, as the desktop's own files declare it.
    testing::ScopedEnvironment data_home("XDG_DATA_HOME", (temp.path() / "data").string());
    testing::ScopedEnvironment config_home("XDG_CONFIG_HOME", (temp.path() / "config").string());
    testing::write_file(temp.path() / "data" / "applications" / "vantrel-test-browser.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + recorder.string() +
                            " %u\nMimeType=x-scheme-handler/https;\n");
    // Ties the https scheme to the entry above by its file name, so the two names must match.
    testing::write_file(temp.path() / "config" / "mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/https=vantrel-test-browser.desktop\n");

    testing::ScopedEnvironment renderer("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    // Taken between the two changes on purpose: the snapshot lacks the variable while the process
    // then has it as "1". A program that records "1" instead of "unset" was given the wrong
    // environment.
    const auto user_environment = platform::current_environment();
    testing::ScopedEnvironment ours("WEBKIT_DISABLE_DMABUF_RENDERER", "1");

    // The space shows that the address stays one argument. Split there, it would be recorded as
    // two lines, one ending in "q=a unset" and the other reading "b&x=1 unset".
    const std::string url = "https://vantreltest.com/docs?q=a b&x=1";
    auto by_default = call_opener("open_url", {{"url", url}}, user_environment);
    ASSERT_TRUE(by_default.ok) << by_default.value;
    // The answer may come before the started program has written anything, so the file is polled.
    ASSERT_TRUE(testing::wait_until([&] { return testing::read_file(record) == url + " unset\n"; }))
        << testing::read_file(record);

    auto named =
        call_opener("open_url", {{"url", "mailto:ada@example.com"}, {"with", recorder.string()}}, user_environment);
    ASSERT_TRUE(named.ok) << named.value;
    ASSERT_TRUE(testing::wait_until([&] {
        return testing::read_file(record) == url + " unset\nmailto:ada@example.com unset\n";
    })) << testing::read_file(record);
}

// Covers both ways to pass a path, the single "path" and the "paths" list, whose elements must be
// strings.
TEST(OpenerService, RevealRefusesMissingOrRelativePaths) {
    const std::pair<json, std::string> cases[] = {
        {{{"path", "/no/such/file"}}, "Could not reveal /no/such/file: No such file or directory"},
        {{{"paths", {"relative/file"}}}, "Could not reveal relative/file: not an absolute path"},
        {{{"paths", {1}}}, "Command plugin:opener|reveal_item_in_dir needs a \"path\" string or \"paths\" strings"},
    };
    for (const auto& [args, message] : cases) {
        auto answer = call_opener("reveal_item_in_dir", args);
        EXPECT_FALSE(answer.ok) << args;
        EXPECT_EQ(answer.value, json(message)) << args;
    }
}

}  // namespace
}  // namespace vantrel::shell
