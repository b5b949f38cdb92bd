// Asset request resolution on any request path, against a table whose one
// entry "/fuzz.js" holds the input's stored bytes (so decompression sees any
// data too). Input: the request path, a line break, then the stored bytes.
// Every request gets a page: resolution never comes back empty while
// "/index.html" is sound, and an HTML answer always carries its policy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_resolver.h"
#include "shell/configuration.h"
#include "shell/embedding/asset_embedding.h"

namespace {

using namespace vantrel;

std::vector<std::uint8_t> compressed(std::string_view text) {
    auto stored = tools::compress(text, "fuzz");
    if (!stored) __builtin_trap();
    return {stored->begin(), stored->end()};
}

const std::vector<std::uint8_t>& index_page() {
    static const auto stored = compressed("<!doctype html><title>index</title>");
    return stored;
}

const std::vector<std::uint8_t>& settings_page() {
    static const auto stored = compressed("<!doctype html><title>settings</title>");
    return stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto line_end = input.find('\n');
    std::string_view path = input.substr(0, line_end);
    std::string_view stored = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    static constexpr shell::CspHash script_hash{shell::HashKind::script,
                                                "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"};
    static constexpr shell::PageHashes pages[] = {{"/index.html", {&script_hash, 1}}};
    const shell::EmbeddedFile files[] = {
        {"/index.html", index_page()},
        {"/settings/development.html", settings_page()},
        {"/fuzz.js", {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()}},
    };
    const shell::AssetTable table{files, {}, pages};
    const auto& policy = shell::compiled_configuration().policy;

    for (std::string_view request : {path, std::string_view("/fuzz.js")}) {
        auto asset = shell::resolve_asset(table, policy, request);
        if (!asset) __builtin_trap();
        if (asset->key.ends_with(".html") != asset->content_security_policy.has_value()) __builtin_trap();
    }
    return 0;
}
