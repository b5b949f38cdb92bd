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

// G_URI_FLAGS_ENCODED: escapes outside the host are kept, not decoded, so
// bytes that are not UTF-8 do not fail the parse. A scheme's default port
// reads the same written or not.
GUri* parse_uri(std::string_view uri) {
    return g_uri_parse(escape_stray_percent_signs(uri).c_str(),
                       static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), nullptr);
}

}  // namespace

bool is_uri_of_origin(std::string_view uri, std::string_view origin) {
    GUri* page = parse_uri(uri);
    GUri* wanted = parse_uri(origin);
    // Scheme and host compare without regard to case, as URLs do.
    bool same = page != nullptr && wanted != nullptr && g_uri_get_scheme(page) != nullptr &&
                g_uri_get_host(page) != nullptr && g_uri_get_host(wanted) != nullptr &&
                g_ascii_strcasecmp(g_uri_get_scheme(page), g_uri_get_scheme(wanted)) == 0 &&
                g_ascii_strcasecmp(g_uri_get_host(page), g_uri_get_host(wanted)) == 0 &&
                g_uri_get_port(page) == g_uri_get_port(wanted) && g_uri_get_userinfo(page) == nullptr;
    if (page != nullptr) g_uri_unref(page);
    if (wanted != nullptr) g_uri_unref(wanted);
    return same;
}

std::string origin_of(std::string_view url) {
    GUri* parsed = parse_uri(url);
    if (parsed == nullptr) return {};
    std::string origin;
    if (g_uri_get_scheme(parsed) != nullptr && g_uri_get_host(parsed) != nullptr) {
        const std::string host = g_uri_get_host(parsed);
        // An IPv6 address is written in brackets, as in the URL.
        origin = std::string(g_uri_get_scheme(parsed)) + "://" +
                 (host.find(':') != std::string::npos ? "[" + host + "]" : host);
        // A scheme's default port is not written (the parse reports it for an address without one).
        const int port = g_uri_get_port(parsed);
        const bool secure = g_ascii_strcasecmp(g_uri_get_scheme(parsed), "https") == 0 ||
                            g_ascii_strcasecmp(g_uri_get_scheme(parsed), "wss") == 0;
        const bool plain = g_ascii_strcasecmp(g_uri_get_scheme(parsed), "http") == 0 ||
                           g_ascii_strcasecmp(g_uri_get_scheme(parsed), "ws") == 0;
        if (port != -1 && !(secure && port == 443) && !(plain && port == 80)) origin += ":" + std::to_string(port);
    }
    g_uri_unref(parsed);
    return origin;
}

bool is_asset_origin_uri(std::string_view uri) { return is_uri_of_origin(uri, asset_origin); }

std::string asset_request_path(std::string_view uri) {
    auto authority = uri.find("://");
    std::string_view rest = authority == std::string_view::npos ? uri : uri.substr(authority + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto path = rest.find('/');
    return path == std::string_view::npos ? std::string() : std::string(rest.substr(path));
}

}  // namespace vantrel::platform
