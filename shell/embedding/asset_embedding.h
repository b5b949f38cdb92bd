#pragma once
// Build-time half of the embedded interface: reads the interface build's output
// folder, compresses every file as its own brotli stream, hashes each inline
// script of the HTML pages for the content-security policy, and writes the C++
// source of the asset table (see shell/asset_table.h).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vantrel::tools {

struct EmbeddedEntry {
    std::string key;         // "/" + path relative to the folder, "/"-separated
    std::string compressed;  // one brotli stream
};

struct PageScriptHashes {
    std::string key;
    std::vector<std::string> sources;  // "'sha256-<base64>'", in document order
};

struct EmbeddedInterface {
    std::vector<EmbeddedEntry> entries;  // sorted by key
    std::vector<PageScriptHashes> pages;
};

// "'sha256-" + base64(SHA-256(text)) + "'".
std::string sha256_source(std::string_view text);

// The exact text of each <script> element without a src attribute, in order.
std::vector<std::string> inline_scripts(std::string_view html);

platform::Result<std::string> compress(std::string_view data, std::string_view key);

// Fails when the folder cannot be read or has no index.html.
platform::Result<EmbeddedInterface> embed_folder(const std::filesystem::path& folder);

std::string generate_source(const EmbeddedInterface& interface);

}  // namespace vantrel::tools
