#pragma once
// The origin the embedded interface is served from: vantrel-desktop://app.
// The scheme cannot clash with the product's deep-link schemes ("vantrel",
// "vantrel-dev"); the engine sees exactly this text as the page's Origin.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::platform {

inline constexpr std::string_view asset_scheme = "vantrel-desktop";
inline constexpr std::string_view asset_host = "app";
inline constexpr std::string_view asset_origin = "vantrel-desktop://app";

// True when `uri` is a URL of the asset origin (same scheme, host, no port or
// user). Escapes in the path, query and fragment are not judged: "%FF" (not
// UTF-8) and a "%" that starts no escape still name a page of the origin.
bool is_asset_origin_uri(std::string_view uri);

// True when `uri` is a URL of `origin` ("http://127.0.0.1:1420"): same scheme,
// host and port (a scheme's default port written or not), no user part.
bool is_uri_of_origin(std::string_view uri, std::string_view origin);

// The origin of a URL as a page sees it in location.origin:
// "http://127.0.0.1:1420/a?b" -> "http://127.0.0.1:1420"; empty when no URL.
std::string origin_of(std::string_view url);

// The path of an asset-origin URL exactly as sent (escapes kept), without its
// query and fragment: "vantrel-desktop://app/a%20b?q#f" -> "/a%20b".
std::string asset_request_path(std::string_view uri);

// What the asset origin answers for one request.
struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request path of the asset origin (as sent, percent-encoding kept).
// Called on the UI thread; must be quick and must not throw.
using AssetResolver = std::function<AssetResponse(std::string_view request_path)>;

}  // namespace vantrel::platform
