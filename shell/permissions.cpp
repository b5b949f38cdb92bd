/*
 * Decides which commands a page may call and which URLs it may have opened. The command list is
 * expanded once into a map from full command key to grants, and page_permissions shares that
 * table. is_command_allowed looks a key up for a caller, while opener_allows tests a URL against
 * the opener's scope; both rely on glob_matches and refuse whatever has no matching entry.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <utility>

namespace vantrel::shell {

namespace {

// Member order matters: the brace lists of the table and the structured binding in
// build_page_permissions depend on it.
struct ServiceCommands {
    const char* service;
    std::vector<const char*> commands;
};

// Granted commands by service; keys are "plugin:" + service + "|" + command.
const ServiceCommands granted_commands[] = {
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
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

PagePermissions build_page_permissions() {
    PagePermissions permissions;
    // A caller whose window and webview labels both differ from "main" gets no command, so this
    // has to agree with the window label in compiled_configuration.
    const Grant main_window_grant{platform::OriginContext::local, {"main"}, {}};
    for (const auto& [service, commands] : granted_commands) {
        for (const char* command : commands) {
            // Service "window" with command "title" gives the key "plugin:window|title".
            // Assignment replaces the entry, so a command listed twice still holds one grant.
            permissions.grants[std::string("plugin:") + service + "|" + command] = {main_window_grant};
        }
    }
    permissions.scopes["opener"] = {{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    return permissions;
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return glob_matches(p, text); });
}

// The origin must be equal in every case; after that, a match on either label is enough.
bool grant_matches(const Grant& grant, const platform::Caller& caller) {
    return grant.origin == caller.origin && (any_matches(grant.window_labels, caller.window_label) ||
                                             any_matches(grant.webview_labels, caller.webview_label));
}

bool any_grant_matches(const std::map<std::string, std::vector<Grant>, std::less<>>& table, std::string_view key,
                       const platform::Caller& caller) {
    // The map's transparent comparator, std::less<>, lets find take the string_view without
    // building a string.
    auto entry = table.find(key);
    if (entry == table.end()) return false;
    return std::any_of(entry->second.begin(), entry->second.end(),
                       [&](const Grant& grant) { return grant_matches(grant, caller); });
}

}  // namespace

// Make the first call after static initialisation: granted_commands holds vectors filled at run
// time, and a call from another file's static initialiser could store a table built before they
// exist.
const PagePermissions& page_permissions() {
    static const PagePermissions permissions = build_page_permissions();
    return permissions;
}

// The pattern has to cover the whole text. '*' stands for any run of characters, including none
// and including '/'; every other character stands for itself.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point: linear in practice, no recursion.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        // Testing for '*' before the literal comparison keeps a '*' in the text from using up the
        // wildcard as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest '*' takes one more character and matching resumes after it.
            // With "a*bc" on "abbc", 'c' fails against the second 'b', so p returns to 2 and t
            // becomes 2, and "bc" then matches.
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars may match nothing, so "tel:*" accepts "tel:"; any other leftover pattern
    // means failure.
    return p == pattern.size();
}

bool is_command_allowed(const PagePermissions& permissions, std::string_view command_key,
                        const platform::Caller& caller) {
    // Denials are checked first, so a matching one overrides any grant for the same key.
    if (any_grant_matches(permissions.denials, command_key, caller)) return false;
    return any_grant_matches(permissions.grants, command_key, caller);
}

bool opener_allows(const PagePermissions& permissions, std::string_view url) {
    auto scope = permissions.scopes.find("opener");
    if (scope == permissions.scopes.end()) return false;
    // A deny pattern wins over an allow pattern, and a URL that matches neither list is refused.
    return !any_matches(scope->second.deny, url) && any_matches(scope->second.allow, url);
}

std::string url_not_allowed_message(std::string_view url) { return "Not allowed to open url " + std::string(url); }

}  // namespace vantrel::shell
