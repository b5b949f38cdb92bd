/*
 * Pins down what pages may ask of the host, using the table from page_permissions(). The tests
 * count its grants, then put single command keys and altered callers to is_command_allowed. Links
 * are checked apart from commands, through opener_allows, and the last test covers the pattern
 * matching of glob_matches by itself.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <map>

namespace vantrel::shell {
namespace {

// The caller that the grants are meant for. Tests copy it and change one aspect, so a refusal can
// be traced to that change.
platform::Caller main_window_page() {
    return {"main", "main", platform::OriginContext::local, "vantrel-desktop://app/"};
}

// The per-service counts add up to the total: 8 + 4 + 5 + 22 + 2 + 8 + 1 + 12 + 4 + 28 = 94.
// Adding or removing a grant means changing both numbers.
TEST(PagePermissions, GrantsNinetyFourCommandsToTheMainWindowsLocalPagesOnly) {
    const auto& permissions = page_permissions();
    EXPECT_EQ(permissions.grants.size(), 94u);
    EXPECT_TRUE(permissions.denials.empty());

    std::map<std::string, int> per_service;
    for (const auto& [key, grants] : permissions.grants) {
        auto parsed = platform::parse_command_key(key);
        ASSERT_TRUE(parsed) << key;
        ++per_service[parsed->service];
        // Fatal because the checks below index the first grant.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].origin, platform::OriginContext::local) << key;
        EXPECT_EQ(grants[0].window_labels, std::vector<std::string>{"main"}) << key;
        // An empty list places no limit on the web view, which is why a differently labelled one
        // in the main window is still allowed further down.
        EXPECT_TRUE(grants[0].webview_labels.empty()) << key;
    }
    const std::map<std::string, int> expected = {{"app", 8},      {"event", 4},  {"image", 5},    {"menu", 22},
                                                 {"opener", 2},   {"path", 8},   {"resources", 1}, {"tray", 12},
                                                 {"webview", 4},  {"window", 28}};
    // Comparing whole maps also catches a service that is missing or was never expected.
    EXPECT_EQ(per_service, expected);
}

// Refused commands sit beside granted ones of the same service: `title` is allowed but `close` is
// not, so a grant covers a command and not its service.
TEST(PagePermissions, RefusesWhatTheTableDoesNotGrant) {
    const auto& permissions = page_permissions();
    const std::pair<const char*, bool> cases[] = {
        {"plugin:window|title", true},
        {"plugin:app|version", true},
        {"plugin:opener|open_url", true},
        {"plugin:opener|reveal_item_in_dir", true},
        {"plugin:window|close", false},
        {"plugin:window|set_title", false},
        {"plugin:webview|create_webview", false},
        {"plugin:app|app_hide", false},
        {"plugin:opener|open_path", false},
        {"plugin:updater|check", false},
        {"plugin:updater|download_and_install", false},
        {"engine_connect", false},  // not a service command; never asked about
    };
    for (auto [key, allowed] : cases) {
        EXPECT_EQ(is_command_allowed(permissions, key, main_window_page()), allowed) << key;
    }
}

TEST(PagePermissions, AnotherWindowOrARemotePageHasNothingGranted) {
    const auto& permissions = page_permissions();
    auto other_window = main_window_page();
    other_window.window_label = "settings";
    auto remote = main_window_page();
    remote.origin = platform::OriginContext::remote;
    remote.url = "https://example.com/";
    auto other_web_view = main_window_page();
    other_web_view.webview_label = "anything";
    // Goes through every granted key, so a new grant is held to the same limits without being
    // listed here.
    for (const auto& [key, grants] : permissions.grants) {
        EXPECT_FALSE(is_command_allowed(permissions, key, other_window)) << key;
        EXPECT_FALSE(is_command_allowed(permissions, key, remote)) << key;
        EXPECT_TRUE(is_command_allowed(permissions, key, other_web_view)) << key;
    }
}

// A scheme alone is not enough for web links: `https:example.com` is refused because it lacks the
// two slashes.
TEST(PagePermissions, TheOpenerScopeAdmitsWebMailAndPhoneLinksOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"https://vantreltest.com/docs/start?tab=cli&x=1#top", true},
        {"http://127.0.0.1:4100/sign-in/abc", true},
        {"mailto:ada@example.com", true},
        {"tel:+441234567", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"vantrel-desktop://app/", false},
        {"https:example.com", false},
        {"", false},
    };
    for (auto [url, allowed] : cases) EXPECT_EQ(opener_allows(page_permissions(), url), allowed) << url;
    EXPECT_EQ(url_not_allowed_message("file:///x"), "Not allowed to open url file:///x");
}

TEST(PagePermissions, GlobStarsMatchAnyRunAndEverythingElseMatchesItself) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"main", "main", true},     {"main", "main2", false},  {"main", "Main", false},
        {"http://*", "http://", true}, {"http://*", "http://a/b/c?d", true}, {"*a*b", "xaxxb", true},
        {"*a*b", "xaxxbc", false},  {"a*", "b", false},       {"*", "", true},
    };
    for (auto [pattern, text, matches] : cases) EXPECT_EQ(glob_matches(pattern, text), matches) << pattern << " " << text;
}

}  // namespace
}  // namespace vantrel::shell
