#pragma once
// Answers a request path of the asset origin from an AssetTable:
// - resolution: drop one trailing "/", percent-decode (invalid UTF-8 becomes
//   U+FFFD), empty -> "index.html", else drop one leading "/"; "\" also separates
//   segments; try the key, then name + ".html", name + "/index.html", and
//   "index.html". An entry that does not decompress counts as missing.
// - content type from the body's leading bytes where they show a known binary
//   format, else from the resolved key's extension.
// - HTML responses carry the configured policy plus the global and the page's
//   own hash sources.
// Pure and thread-safe; each call decompresses its own copy.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/asset_table.h"
#include "shell/content_security_policy.h"

namespace vantrel::shell {

struct ResolvedAsset {
    std::string key;  // the resolved key, e.g. "/settings/development.html"
    std::string content_type;
    std::string body;
    std::optional<std::string> content_security_policy;  // HTML only
};

// nullopt only when not even "/index.html" is usable.
std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, const ContentSecurityPolicy& policy,
                                           std::string_view request_path);

std::string content_type_of(std::string_view key, std::string_view body);

// One brotli stream, decoded through 4096-byte buffers into a buffer that starts
// at the stored size.
platform::Result<std::string> decompress(std::span<const std::uint8_t> compressed);

}  // namespace vantrel::shell
