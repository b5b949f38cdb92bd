#pragma once
// A content-security policy as ordered directives with ordered sources, the
// hash sources added to it for a page, and its header text.
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::shell {

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

using ContentSecurityPolicy = std::vector<CspDirective>;

// For `directive` ("script-src", "style-src"): when `sources` is not empty, create
// the directive if missing, make sure it holds "'self'", then append `sources`.
// With nothing to add the policy is left exactly as it was.
void add_sources(ContentSecurityPolicy& policy, std::string_view directive, const std::vector<std::string>& sources);

// The policy of a development build's pages, which come from the interface's
// development server (`server_origin`, "http://127.0.0.1:1420"): the configured
// one, plus inline scripts (the server's pages carry inline scripts whose hashes
// are not known when the shell is built) and the server's module-reload socket
// ("ws://127.0.0.1:1420") in connect-src.
ContentSecurityPolicy development_server_policy(ContentSecurityPolicy policy, std::string_view server_origin);

// Directives separated by "; ", sources within one by a space.
std::string to_header_text(const ContentSecurityPolicy& policy);

}  // namespace vantrel::shell
