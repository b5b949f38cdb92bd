#include "platform/asset_origin.h"

#include <glib.h>

namespace vantrel::platform {
namespace {

// "%" that does not start an escape of two hex digits becomes "%25", so that
// the strict parser below, which keeps escapes as they are, accepts the URL.
std::string escape_stray_percent_signs(std::string_view uri) {
    std::string escaped;
    escaped.reserve(uri.size());
    for (std::size_t i = 0; i < uri.size(); ++i) {
        escaped += uri[i];
        bool starts_escape = i + 2 < uri.size() && g_ascii_isxdigit(uri[i + 1]) && g_ascii_isxdigit(uri[i + 2]);
        if (uri[i] == '%' && !starts_escape) escaped += "25";
    }
    return escaped;
}

}  // namespace

bool is_asset_origin_uri(std::string_view uri) {
    // G_URI_FLAGS_ENCODED: escapes outside the host are kept, not decoded, so
    // bytes that are not UTF-8 do not fail the parse.
    GUri* parsed = g_uri_parse(escape_stray_percent_signs(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    // Scheme and host compare without regard to case, as URLs do.
    bool same = scheme != nullptr && host != nullptr &&
                g_ascii_strcasecmp(scheme, std::string(asset_scheme).c_str()) == 0 &&
                g_ascii_strcasecmp(host, std::string(asset_host).c_str()) == 0 && g_uri_get_port(parsed) == -1 &&
                g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return same;
}

std::string asset_request_path(std::string_view uri) {
    auto authority = uri.find("://");
    std::string_view rest = authority == std::string_view::npos ? uri : uri.substr(authority + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto path = rest.find('/');
    return path == std::string_view::npos ? std::string() : std::string(rest.substr(path));
}

}  // namespace vantrel::platform
