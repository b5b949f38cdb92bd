#include "shell/embedding/asset_embedding.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <brotli/encode.h>
#include <sodium.h>

namespace vantrel::tools {
namespace {

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

// Attribute names of a start tag's inner text (after the tag name), quoted values skipped.
std::vector<std::string> attribute_names(std::string_view tag) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < tag.size()) {
        while (i < tag.size() && (std::isspace(static_cast<unsigned char>(tag[i])) || tag[i] == '/')) ++i;
        std::size_t start = i;
        while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '=' && tag[i] != '/')
            ++i;
        if (i > start) names.push_back(lower(tag.substr(start, i - start)));
        while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        if (i < tag.size() && tag[i] == '=') {
            ++i;
            while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
            if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
                auto close = tag.find(tag[i], i + 1);
                i = close == std::string_view::npos ? tag.size() : close + 1;
            } else {
                while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
            }
        }
    }
    return names;
}

// End of a start tag beginning at `from` (index just past '>'), honouring quotes.
std::size_t tag_end(std::string_view html, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < html.size(); ++i) {
        if (quote != 0) {
            if (html[i] == quote) quote = 0;
        } else if (html[i] == '"' || html[i] == '\'') {
            quote = html[i];
        } else if (html[i] == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

BrotliEncoderMode mode_for(std::string_view key) {
    if (key.ends_with(".woff2") || key.ends_with(".woff")) return BROTLI_MODE_FONT;
    for (auto text : {".html", ".js", ".css", ".json", ".svg", ".txt"}) {
        if (key.ends_with(text)) return BROTLI_MODE_TEXT;
    }
    return BROTLI_MODE_GENERIC;
}

std::string c_string_literal(std::string_view text) {
    std::string literal = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            literal += escaped;
        } else {
            literal += static_cast<char>(c);
        }
    }
    return literal + "\"";
}

}  // namespace

std::string sha256_source(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    const std::string folded = lower(html);
    std::size_t at = 0;
    while (true) {
        auto comment = folded.find("<!--", at);
        auto open = folded.find("<script", at);
        if (open == std::string::npos) break;
        if (comment != std::string::npos && comment < open) {
            auto close = folded.find("-->", comment + 4);
            if (close == std::string::npos) break;
            at = close + 3;
            continue;
        }
        const std::size_t after_name = open + 7;
        if (after_name < folded.size() && !std::isspace(static_cast<unsigned char>(folded[after_name])) &&
            folded[after_name] != '>' && folded[after_name] != '/') {
            at = after_name;  // e.g. <scripts>, not a script element
            continue;
        }
        auto body_start = tag_end(html, after_name);
        if (body_start == std::string_view::npos) break;
        auto body_end = folded.find("</script", body_start);
        if (body_end == std::string::npos) break;
        auto names = attribute_names(html.substr(after_name, body_start - 1 - after_name));
        if (std::find(names.begin(), names.end(), "src") == names.end()) {
            scripts.emplace_back(html.substr(body_start, body_end - body_start));
        }
        at = body_end + 8;
    }
    return scripts;
}

platform::Result<std::string> compress(std::string_view data, std::string_view key) {
    std::string compressed(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = compressed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode_for(key), data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(compressed.data()))) {
        return platform::fail("cannot compress " + std::string(key));
    }
    compressed.resize(size);
    return compressed;
}

platform::Result<EmbeddedInterface> embed_folder(const std::filesystem::path& folder) {
    if (sodium_init() < 0) return platform::fail("cannot initialise libsodium");
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(folder, error);
    if (error) return platform::fail("cannot read " + folder.string() + ": " + error.message());

    EmbeddedInterface interface;
    for (const auto& item : walk) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return platform::fail("cannot read " + item.path().string());
        const std::string key = "/" + item.path().lexically_relative(folder).generic_string();
        auto compressed = compress(data, key);
        if (!compressed) return platform::fail(compressed.error());
        interface.entries.push_back({key, std::move(compressed).value()});
        if (key.ends_with(".html")) {
            PageScriptHashes page{key, {}};
            for (const auto& script : inline_scripts(data)) page.sources.push_back(sha256_source(script));
            interface.pages.push_back(std::move(page));
        }
    }
    auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
    std::sort(interface.entries.begin(), interface.entries.end(), by_key);
    std::sort(interface.pages.begin(), interface.pages.end(), by_key);
    if (std::none_of(interface.entries.begin(), interface.entries.end(),
                     [](const EmbeddedEntry& entry) { return entry.key == "/index.html"; })) {
        return platform::fail(folder.string() + " has no index.html");
    }
    return interface;
}

std::string generate_source(const EmbeddedInterface& interface) {
    std::ostringstream out;
    out << "// Generated by shell/embedding/embed_assets from the interface build. Do not edit.\n"
        << "#include \"shell/asset_table.h\"\n\nnamespace vantrel::shell {\nnamespace {\n\n";
    for (std::size_t i = 0; i < interface.entries.size(); ++i) {
        const auto& bytes = interface.entries[i].compressed;
        out << "constexpr std::uint8_t file_" << i << "[] = {";
        for (std::size_t b = 0; b < bytes.size(); ++b) {
            out << (b % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(static_cast<unsigned char>(bytes[b])) << ',';
        }
        out << "\n};\n";
    }
    out << "\nconstexpr EmbeddedFile files[] = {\n";
    for (std::size_t i = 0; i < interface.entries.size(); ++i) {
        out << "    {" << c_string_literal(interface.entries[i].key) << ", file_" << i << "},\n";
    }
    out << "};\n\n";
    std::size_t pages_with_hashes = 0;
    for (std::size_t i = 0; i < interface.pages.size(); ++i) {
        if (interface.pages[i].sources.empty()) continue;
        ++pages_with_hashes;
        out << "constexpr CspHash page_" << i << "[] = {\n";
        for (const auto& source : interface.pages[i].sources) {
            out << "    {HashKind::script, " << c_string_literal(source) << "},\n";
        }
        out << "};\n";
    }
    if (pages_with_hashes > 0) {
        out << "\nconstexpr PageHashes pages[] = {\n";
        for (std::size_t i = 0; i < interface.pages.size(); ++i) {
            if (interface.pages[i].sources.empty()) continue;
            out << "    {" << c_string_literal(interface.pages[i].key) << ", page_" << i << "},\n";
        }
        out << "};\n";
    }
    out << "\nconstexpr AssetTable table{files, {}, " << (pages_with_hashes > 0 ? "pages" : "{}") << "};\n\n"
        << "}  // namespace\n\nconst AssetTable& embedded_interface() { return table; }\n\n"
        << "}  // namespace vantrel::shell\n";
    return out.str();
}

}  // namespace vantrel::tools
