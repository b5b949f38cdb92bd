/*
 * Checks what the start page may ask of the host: the table from page_permissions(), the decision
 * is_command_allowed() takes from it, the addresses opener_allows() admits, and the pattern
 * matching in glob_matches(). No window or display is needed, since callers are plain values.
 * Where a test needs one, it starts from main_window_page() and changes what it wants to examine.
 * One test puts the check behind a real CommandRouter, to show which commands are checked and what
 * a refused page is told.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "platform/executor.h"

namespace vantrel::shell {
namespace {

// The caller the grants are written for: window label "main" and a local origin. Tests copy it and
// alter a member to see which ones count.
platform::Caller main_window_page() {
    return {"main", "main", platform::OriginContext::local, "vantrel-desktop://app/"};
}

// Rebuilds the table as service and command names and compares it whole, so an extra grant fails
// just as a missing one does.
TEST(PagePermissions, GrantsExactlyTheListedCommandsToTheMainWindowsLocalPagesOnly) {
    // Commands by service, without the key's prefix: "plugin:opener|open_url" is "open_url" under
    // "opener". A change to the table needs the same change here and in the total at the end.
    const std::map<std::string, std::set<std::string>> expected = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
    };
    const auto& permissions = page_permissions();
    // With no denials, the grants alone decide the outcome.
    EXPECT_TRUE(permissions.denials.empty());

    std::map<std::string, std::set<std::string>> granted;
    for (const auto& [key, grants] : permissions.grants) {
        // A key that cannot be split ends the test here, before the empty result is read.
        auto parsed = platform::parse_command_key(key);
        ASSERT_TRUE(parsed) << key;
        granted[parsed->service].insert(parsed->command);
        // An ASSERT, because the next lines read grants[0], which must exist.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].origin, platform::OriginContext::local) << key;
        EXPECT_EQ(grants[0].window_labels, std::vector<std::string>{"main"}) << key;
        // An empty list leaves the web view open: the grant depends on the window and origin only,
        // as a later test confirms.
        EXPECT_TRUE(grants[0].webview_labels.empty()) << key;
    }
    EXPECT_EQ(granted, expected);
    // 8+4+5+22+2+8+1+12+4+28 = 94, the sizes of the sets above in order. The sets would hide two
    // keys that split into the same service and command; this count would not.
    EXPECT_EQ(permissions.grants.size(), 94u);
}

TEST(PagePermissions, RefusesWhatTheTableDoesNotGrant) {
    const auto& permissions = page_permissions();
    // Refused commands stand beside granted ones of the same service, such as "close" beside
    // "title", so a grant that opened a whole service would be caught.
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
    };
    for (auto [key, allowed] : cases) {
        EXPECT_EQ(is_command_allowed(permissions, key, main_window_page()), allowed) << key;
    }
}

// The table as the router applies it: engine_connect is outside the table and
// reaches its handler from the main window, while service commands are checked.
TEST(PagePermissions, TheRouterChecksServiceCommandsAgainstTheTableAndPassesEngineConnect) {
    // These four only fill the AppHandle that an Invocation carries; the handlers below ignore it.
    platform::ApplicationConfig config;
    platform::Result<std::filesystem::path> folder = std::filesystem::path("/opt/app");
    platform::Environment environment;
    platform::Executor executor(1);
    // Makes a handler that answers with its own name, so the answer shows which handler ran.
    auto handled = [](std::string name) {
        return [name](platform::Invocation, platform::Reply reply) { reply.resolve(name); };
    };
    // open_path and close have handlers here although the table refuses them, so their refusal can
    // only come from the check and not from a missing handler.
    platform::CommandRouter router(
        {platform::Service{"opener", "", {{"open_url", handled("open_url")}, {"open_path", handled("open_path")}}},
         platform::Service{"window", "", {{"title", handled("title")}, {"close", handled("close")}}}},
        {{"engine_connect", handled("engine_connect")}}, [](std::string_view key, const platform::Caller& caller) {
            return is_command_allowed(page_permissions(), key, caller);
        });
    // The expected value is a handler's name where the command gets through and the refusal text
    // where it does not.
    const std::pair<const char*, nlohmann::json> cases[] = {
        {"engine_connect", "engine_connect"},
        {"plugin:opener|open_url", "open_url"},
        {"plugin:window|title", "title"},
        {"plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
    };
    for (const auto& [command, answer] : cases) {
        // New for each case and empty until the reply arrives, so a command that got no answer
        // fails the comparison. It is read as soon as dispatch() returns, so the reply has to come
        // within that call.
        std::optional<nlohmann::json> answered;
        router.dispatch(platform::Invocation{command, nlohmann::json::object(), main_window_page(),
                                             platform::AppHandle(config, folder, environment, executor)},
                        platform::Reply(command, [&](bool, nlohmann::json value) { answered = std::move(value); }));
        EXPECT_EQ(answered, answer) << command;
    }
}

// Tries each granted key with three altered callers, so one grant with looser terms is enough to
// fail.
TEST(PagePermissions, AnotherWindowOrARemotePageHasNothingGranted) {
    const auto& permissions = page_permissions();
    auto other_window = main_window_page();
    other_window.window_label = "settings";
    auto remote = main_window_page();
    // The label stays "main", so the refusal must come from the page being remote.
    remote.origin = platform::OriginContext::remote;
    remote.url = "https://example.com/";
    auto other_web_view = main_window_page();
    other_web_view.webview_label = "anything";
    for (const auto& [key, grants] : permissions.grants) {
        EXPECT_FALSE(is_command_allowed(permissions, key, other_window)) << key;
        EXPECT_FALSE(is_command_allowed(permissions, key, remote)) << key;
        // The web view's label is free to differ, because the grants name none.
        EXPECT_TRUE(is_command_allowed(permissions, key, other_web_view)) << key;
    }
}

TEST(PagePermissions, TheOpenerScopeAdmitsWebMailAndPhoneLinksOnly) {
    // The scheme alone is not enough: "https:example.com" is refused for want of "//", and an
    // empty address matches nothing.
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
    // The same wording reaches the page when it asks the opener for a file address.
    EXPECT_EQ(url_not_allowed_message("file:///x"), "Not allowed to open url file:///x");
}

TEST(PagePermissions, GlobStarsMatchAnyRunAndEverythingElseMatchesItself) {
    // The pattern must cover the whole text, with case respected, and a star may stand for
    // nothing. In "*a*b" against "xaxxb" the stars take "x" and "xx"; "xaxxbc" fails because the
    // "c" is left over.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "Main", false},
        {"http://*", "http://", true},
        {"http://*", "http://a/b/c?d", true},
        {"*a*b", "xaxxb", true},
        {"*a*b", "xaxxbc", false},
        {"a*", "b", false},
        {"*", "", true},
    };
    for (auto [pattern, text, matches] : cases)
        EXPECT_EQ(glob_matches(pattern, text), matches) << pattern << " " << text;
}

}  // namespace
}  // namespace vantrel::shell
