#include "platform/asset_origin.h"

#include <string>

#include <glib.h>

namespace vantrel::platform {

bool is_asset_origin_uri(std::string_view uri) {
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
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

}  // namespace vantrel::platform
