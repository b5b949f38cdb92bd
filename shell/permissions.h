#pragma once
// Page command permissions: which service commands ("plugin:<service>|<command>")
// a page may call, compiled in and read-only after start-up.
//
// Every granted key has one grant: pages of the app's own asset origin, in the
// window labelled "main". The denial table is empty. The opener service's
// scope admits "mailto:*", "tel:*", "http://*" and "https://*" URLs. Nothing
// of the updater is granted. Application commands (engine_connect) are not
// governed by this table.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commands.h"

namespace vantrel::shell {

struct Grant {
    platform::OriginContext origin = platform::OriginContext::local;
    std::vector<std::string> window_labels;   // glob patterns
    std::vector<std::string> webview_labels;  // glob patterns
};

// Allow and deny lists of URL patterns a service consults when a granted command runs.
struct ServiceScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PagePermissions {
    std::map<std::string, std::vector<Grant>, std::less<>> grants;
    std::map<std::string, std::vector<Grant>, std::less<>> denials;
    std::map<std::string, ServiceScope, std::less<>> scopes;
};

// The compiled permissions, built once.
const PagePermissions& page_permissions();

// "*" matches any run of characters, "/" included; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text);

// Whether `command_key` may run for `caller`: no matching denial and at least
// one grant whose origin context matches and whose window or web view label
// patterns match the caller's labels.
bool is_command_allowed(const PagePermissions& permissions, std::string_view command_key,
                        const platform::Caller& caller);

// Whether the opener service may open `url`: no deny pattern and some allow pattern matches.
bool opener_allows(const PagePermissions& permissions, std::string_view url);

// The refusal the page gets for a URL outside the opener's scope.
std::string url_not_allowed_message(std::string_view url);

}  // namespace vantrel::shell
