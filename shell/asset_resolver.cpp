/*
 * Maps a request path to a decompressed body, a content type and, for pages, a policy.
 * resolve_asset drives the rest: it cleans and decodes the path, tries a fixed list of keys
 * against the table, and takes the first entry that decompresses. Type and policy follow from the
 * key that matched, not from the path that was asked for. No state is kept between calls.
 */
#include "shell/asset_resolver.h"

#include <algorithm>
#include <array>
#include <vector>

#include <brotli/decode.h>
#include <glib.h>

namespace vantrel::shell {
namespace {

constexpr std::size_t buffer_size = 4096;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass and never rescans its output: "%41" gives 4 * 16 + 1 = 65, "A", while
// "%2541" gives the text "%41". An incomplete or non-hex escape such as "%4" or "%zz" is kept as
// it stands. The result may be invalid UTF-8, which the caller repairs.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

std::string valid_utf8(std::string_view bytes) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

// Runs on the decoded name, so an escaped backslash ("%5C") becomes a separator as well.
std::string key_of(std::string_view name) {
    std::string key = "/";
    key += name;
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

// Keys are compared exactly, case included. The result points into the table's own storage.
const EmbeddedFile* find_file(const AssetTable& table, std::string_view key) {
    auto found =
        std::find_if(table.files.begin(), table.files.end(), [&](const EmbeddedFile& file) { return file.key == key; });
    return found == table.files.end() ? nullptr : &*found;
}

bool starts_with(std::string_view body, std::string_view signature) { return body.starts_with(signature); }

std::string_view sniffed_type(std::string_view body) {
    if (starts_with(body, "wOF2")) return "application/font-woff";
    if (starts_with(body, "wOFF")) return "application/font-woff";
    if (starts_with(body, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts_with(body, "\xff\xd8\xff")) return "image/jpeg";
    if (starts_with(body, "GIF87a") || starts_with(body, "GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF length, so the format's name starts at 8. The size test comes
    // first because substr throws when the body is shorter than its start position.
    if (body.size() >= 12 && starts_with(body, "RIFF") && body.substr(8, 4) == "WEBP") return "image/webp";
    // The explicit length is needed: built from the bare literal, the view would end at the first
    // zero byte, and an empty signature matches every body.
    if (starts_with(body, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
    return {};
}

// Each extension includes its dot, so ".mjs" does not match ".js" and the order of the entries
// does not matter. Matching is case-sensitive: "/A.PNG" falls through to the default.
std::string_view type_from_extension(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".woff2", "application/font-woff"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain"},
        {".webmanifest", "application/manifest+json"},
    }};
    for (const auto& [extension, type] : types) {
        if (key.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

// The key must be the resolved one: a path that fell back to the index page needs the hashes of
// "/index.html".
std::vector<std::string> hash_sources(const AssetTable& table, std::string_view page_key, HashKind kind) {
    std::vector<std::string> sources;
    for (const auto& hash : table.global_hashes) {
        if (hash.kind == kind) sources.emplace_back(hash.source);
    }
    for (const auto& page : table.pages) {
        if (page.key != page_key) continue;
        for (const auto& hash : page.hashes) {
            if (hash.kind == kind) sources.emplace_back(hash.source);
        }
    }
    return sources;
}

}  // namespace

platform::Result<std::string> decompress(std::span<const std::uint8_t> compressed) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (decoder == nullptr) return platform::fail("cannot create a brotli decoder");
    std::string body;
    body.reserve(compressed.size());
    std::array<std::uint8_t, buffer_size> output;
    std::size_t offset = 0;
    BrotliDecoderResult state = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    // Each round offers at most 4096 bytes: 10000 stored bytes go in as 4096, 4096 and 1808.
    // Success or an error ends the loop early.
    while (state == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset < compressed.size()) {
        std::size_t available_in = std::min(buffer_size, compressed.size() - offset);
        const std::uint8_t* next_in = compressed.data() + offset;
        // One piece of input can fill the output buffer many times, so it is drained until the
        // decoder asks for something else.
        do {
            std::uint8_t* next_out = output.data();
            std::size_t available_out = output.size();
            state = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
            body.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);
        } while (state == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        offset = static_cast<std::size_t>(next_in - compressed.data());
    }
    BrotliDecoderDestroyInstance(decoder);
    // Success alone is not enough, as bytes after the end of the stream leave offset short of the
    // size. Truncated input ends still wanting more, and empty input never enters the loop; both
    // fail here.
    if (state != BROTLI_DECODER_RESULT_SUCCESS || offset != compressed.size()) {
        return platform::fail("the stored data is not one complete brotli stream");
    }
    return body;
}

std::string content_type_of(std::string_view key, std::string_view body) {
    auto sniffed = sniffed_type(body);
    return std::string(sniffed.empty() ? type_from_extension(key) : sniffed);
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, const ContentSecurityPolicy& policy,
                                           std::string_view request_path) {
    // This happens before decoding, so a trailing "%2F" is not dropped. "/settings/" becomes
    // "settings", and "/" becomes empty and so the index page.
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string name = valid_utf8(percent_decode(request_path));
    if (name.empty()) {
        name = "index.html";
    } else if (name.front() == '/') {
        name.erase(0, 1);
    }

    // For "settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
    // "/index.html", in that order.
    for (const auto& candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
        const std::string key = key_of(candidate);
        const EmbeddedFile* file = find_file(table, key);
        if (file == nullptr) continue;
        auto body = decompress(file->compressed);
        if (!body) continue;

        // Braced initialisers are evaluated left to right, so the type is read from the body
        // before the body is moved out.
        ResolvedAsset asset{key, content_type_of(key, *body), std::move(body).value(), std::nullopt};
        if (key.ends_with(".html")) {
            asset.body = valid_utf8(asset.body);
            // The shared policy stays as configured; the hashes go into a copy made for this
            // response.
            ContentSecurityPolicy page_policy = policy;
            add_sources(page_policy, "script-src", hash_sources(table, key, HashKind::script));
            add_sources(page_policy, "style-src", hash_sources(table, key, HashKind::style));
            asset.content_security_policy = to_header_text(page_policy);
        }
        return asset;
    }
    return std::nullopt;
}

}  // namespace vantrel::shell
