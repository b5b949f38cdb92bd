/*
 * Extends a policy in place and prints it as header text. development_server_policy applies
 * add_sources twice to its by-value copy, so the caller's policy stays unchanged, and
 * to_header_text keeps the stored order.
 */
#include "shell/content_security_policy.h"

#include <algorithm>

namespace vantrel::shell {

void add_sources(ContentSecurityPolicy& policy, std::string_view directive, const std::vector<std::string>& sources) {
    if (sources.empty()) return;
    auto found = std::find_if(policy.begin(), policy.end(), [&](const CspDirective& d) { return d.name == directive; });
    // Inserting may reallocate the vector, so the iterator has to be taken from insert's result.
    if (found == policy.end()) found = policy.insert(policy.end(), CspDirective{std::string(directive), {}});
    // A directive of its own replaces the default-src fallback; without 'self' a newly created one
    // would block the page's own files.
    if (std::find(found->sources.begin(), found->sources.end(), "'self'") == found->sources.end()) {
        found->sources.push_back("'self'");
    }
    found->sources.insert(found->sources.end(), sources.begin(), sources.end());
}

ContentSecurityPolicy development_server_policy(ContentSecurityPolicy policy, std::string_view server_origin) {
    add_sources(policy, "script-src", {"'unsafe-inline'"});
    const auto authority = server_origin.find("://");
    if (authority != std::string_view::npos) {
        const std::string socket_scheme = server_origin.starts_with("https:") ? "wss" : "ws";
        add_sources(policy, "connect-src", {socket_scheme + std::string(server_origin.substr(authority))});
    }
    return policy;
}

std::string to_header_text(const ContentSecurityPolicy& policy) {
    std::string text;
    for (const auto& directive : policy) {
        if (!text.empty()) text += "; ";
        text += directive.name;
        for (const auto& source : directive.sources) text += " " + source;
    }
    return text;
}

}  // namespace vantrel::shell
