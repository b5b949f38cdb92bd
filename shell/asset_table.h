#pragma once
// The embedded interface: every file of the interface build, brotli-compressed
// one stream per file and keyed "/<path relative to the build folder>", plus the
// CSP hash sources of inline scripts. Generated at build time by
// shell/embedding/embed_assets; lives in read-only data and costs nothing at start-up.
#include <cstdint>
#include <span>
#include <string_view>

namespace vantrel::shell {

struct EmbeddedFile {
    std::string_view key;
    std::span<const std::uint8_t> compressed;
};

enum class HashKind { script, style };

struct CspHash {
    HashKind kind;
    std::string_view source;  // "'sha256-<base64>'"
};

struct PageHashes {
    std::string_view key;  // key of the HTML file
    std::span<const CspHash> hashes;
};

struct AssetTable {
    std::span<const EmbeddedFile> files;
    // Hashes of scripts the window platform adds inline itself, applied to every
    // page. Empty here: the platform's scripts are user scripts, outside the policy.
    std::span<const CspHash> global_hashes;
    std::span<const PageHashes> pages;
};

// The table compiled into this program (generated source).
const AssetTable& embedded_interface();

}  // namespace vantrel::shell
