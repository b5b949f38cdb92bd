// Resolution of request paths against a small real table (brotli streams made
// by the embedder), content types, per-page policies and decompression.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/asset_resolver.h"
#include "shell/configuration.h"
#include "shell/embedding/asset_embedding.h"

namespace vantrel::shell {
namespace {

// Checks the run-time side of the assets: tables are filled with streams from the embedder's
// compress, and request paths go through resolve_asset to a key, body, content type and policy.
// Fixture keeps each file's plain text beside its stream, so a returned body can be compared with
// what went in. It also plants damaged entries to show how lookup falls back when a file cannot be
// decompressed. The last tests use small tables of their own, or call decompress directly, for
// input the fixture does not cover.
std::vector<std::uint8_t> brotli(std::string_view data) {
    auto compressed = tools::compress(data, "fixture");
    EXPECT_TRUE(compressed.ok());
    return {compressed->begin(), compressed->end()};
}

std::string incompressible(std::string_view head, std::size_t size) {
    // The fixed seed gives the same bytes on every run, so sizes and results do not vary between
    // runs.
    std::mt19937 random(7);
    // The head comes first because content types are read from leading bytes, and it counts
    // towards size: the 8-byte PNG signature with size 64 is followed by 56 random bytes.
    std::string bytes(head);
    while (bytes.size() < size) bytes += static_cast<char>(random() & 0xff);
    return bytes;
}

struct Fixture {
    std::vector<std::pair<std::string, std::string>> plain{
        {"/index.html", "<!doctype html><div><script>start()</script></div>"},
        {"/settings/development.html", "<!doctype html><script>dev()</script>"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/notes/index.html", "<p>notes</p>"},
        {"/_app/version.json", "{\"version\":\"1\"}"},
        {"/_app/immutable/entry/start.A1b2C3d4.js", "export const start = () => {};"},
        {"/_app/immutable/assets/0.A1b2C3d4.css", "body{margin:0}"},
        {"/_app/immutable/assets/inter.A1b2C3d4.woff2", incompressible("wOF2", 3000)},
        {"/\xc3\xbc.css", "p{}"},
        {"/logo", incompressible("\x89PNG\r\n\x1a\n", 64)},
    };
    std::vector<std::vector<std::uint8_t>> stored;
    std::vector<EmbeddedFile> files;
    const std::vector<std::uint8_t> damaged{0x1b, 0x02, 0x00, 0xff, 0x13};
    // The hash texts are readable labels, not digests, so a failed comparison shows at once which
    // list a source came from.
    CspHash global[1]{{HashKind::script, "'sha256-GLOBAL'"}};
    CspHash index_hashes[1]{{HashKind::script, "'sha256-INDEX'"}};
    CspHash settings_hashes[1]{{HashKind::script, "'sha256-SETTINGS'"}};
    // This one is a style hash, so it must end up in style-src and leave script-src with the
    // global hash alone.
    CspHash docs_hashes[1]{{HashKind::style, "'sha256-DOCSTYLE'"}};
    std::vector<PageHashes> pages{{"/index.html", index_hashes},
                                  {"/settings/development.html", settings_hashes},
                                  {"/docs/index.html", docs_hashes}};
    AssetTable table;

    Fixture() {
        // Reserving first keeps the vectors from moving while later ones are added, so nothing
        // that refers to an earlier stream goes stale.
        stored.reserve(plain.size());
        for (const auto& [key, data] : plain) {
            stored.push_back(brotli(data));
            files.push_back({key, stored.back()});
        }
        // Damaged entries are left out of plain, as no body can come from them. /notes.html has an
        // intact neighbour in /notes/index.html to fall back to, while /broken.js has only the
        // index page.
        files.push_back({"/notes.html", damaged});
        files.push_back({"/broken.js", damaged});
        // Built last, once files is complete, because a later push_back could move the entries the
        // table was made from.
        table = AssetTable{files, global, pages};
    }

    std::string plain_of(std::string_view key) const {
        for (const auto& [k, data] : plain) {
            if (k == key) return data;
        }
        return {};
    }
};

const ContentSecurityPolicy& policy() { return compiled_configuration().policy; }
const std::string configured = to_header_text(policy());

TEST(AssetResolution, ResolvesEachRequestPathToItsKey) {
    Fixture f;
    // Escapes are decoded before lookup, so %2F separates folders as a slash does, and so does a
    // backslash. A path is then tried with .html and with /index.html: /docs reaches
    // /docs/index.html, but /settings matches neither form and gets the index page. Malformed
    // escapes such as /%zz also get the index page instead of an error.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/settings/development", "/settings/development.html"},
        {"/settings/development/", "/settings/development.html"},
        {"/settings/development.html", "/settings/development.html"},
        {"/settings%2Fdevelopment", "/settings/development.html"},
        {"/settings%2fdevelopment/", "/settings/development.html"},
        {"/settings\\development", "/settings/development.html"},
        {"/settings/developmen%74", "/settings/development.html"},
        {"/settings/developmen%74/", "/settings/development.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/_app/version.json", "/_app/version.json"},
        {"/_app/immutable/entry/start.A1b2C3d4.js", "/_app/immutable/entry/start.A1b2C3d4.js"},
        {"/%C3%BC.css", "/\xc3\xbc.css"},
        {"/nowhere/at/all", "/index.html"},
        {"/settings", "/index.html"},
        {"/%FF", "/index.html"},
        {"/%zz", "/index.html"},
        {"/%", "/index.html"},
        {"/settings/development%", "/index.html"},
        {"//", "/index.html"},
        // Damaged entries count as missing: the next fallback answers.
        {"/notes", "/notes/index.html"},
        {"/notes.html", "/index.html"},
        {"/broken.js", "/index.html"},
    };
    for (const auto& [path, key] : cases) {
        auto resolved = resolve_asset(f.table, policy(), path);
        ASSERT_TRUE(resolved.has_value()) << path;
        EXPECT_EQ(resolved->key, key) << path;
        EXPECT_EQ(resolved->body, f.plain_of(key)) << path;
    }
}

TEST(AssetResolution, GivesContentTypesFromLeadingBytesThenExtension) {
    Fixture f;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/", "text/html"},
        {"/_app/version.json", "application/json"},
        {"/_app/immutable/entry/start.A1b2C3d4.js", "text/javascript"},
        {"/_app/immutable/assets/0.A1b2C3d4.css", "text/css"},
        {"/_app/immutable/assets/inter.A1b2C3d4.woff2", "application/font-woff"},
        {"/logo", "image/png"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(resolve_asset(f.table, policy(), path)->content_type, type) << path;
    }
    EXPECT_EQ(content_type_of("/font.bin", "wOF2\x00\x01"), "application/font-woff");
    // Leading bytes outrank the extension: data starting with wOF2 is a font even under a .js
    // name.
    EXPECT_EQ(content_type_of("/script.js", "wOF2"), "application/font-woff");
    // With neither a known signature nor a known extension, the type is the generic binary one.
    EXPECT_EQ(content_type_of("/unknown.xyz", "text"), "application/octet-stream");
}

TEST(AssetResolution, BuildsEachPagesOwnPolicy) {
    Fixture f;
    // The configured policy has no script-src, so one is appended at the end: 'self' first, then
    // the global hash, then the page's own.
    const std::string index_policy = configured + "; script-src 'self' 'sha256-GLOBAL' 'sha256-INDEX'";
    const std::string settings_policy = configured + "; script-src 'self' 'sha256-GLOBAL' 'sha256-SETTINGS'";
    // The policy follows the resolved key, not the requested path, so /nowhere gets the index
    // page's hashes. For /docs the style hash joins the existing style-src in place, and the new
    // script-src holds just the global hash.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/", index_policy},
        {"/nowhere", index_policy},
        {"/settings/development", settings_policy},
        {"/settings%2Fdevelopment", settings_policy},
        {"/docs",
         "default-src 'self'; connect-src 'self' ipc: http://host.localhost http://127.0.0.1:*; "
         "img-src 'self' asset: http://file.localhost; style-src 'self' 'unsafe-inline' 'sha256-DOCSTYLE'; "
         "script-src 'self' 'sha256-GLOBAL'"},
    };
    for (const auto& [path, expected] : cases) {
        // Resolving twice shows that adding hashes for one answer leaves nothing behind in the
        // shared policy for the next.
        auto first = resolve_asset(f.table, policy(), path);
        auto second = resolve_asset(f.table, policy(), path);
        EXPECT_EQ(first->content_security_policy, expected) << path;
        EXPECT_EQ(second->content_security_policy, first->content_security_policy) << path;
    }
    EXPECT_FALSE(resolve_asset(f.table, policy(), "/_app/version.json")->content_security_policy.has_value());

    // Without any hashes no script-src is added, and the page gets the configured text unchanged.
    AssetTable without_hashes{f.files, {}, {}};
    EXPECT_EQ(resolve_asset(without_hashes, policy(), "/")->content_security_policy, configured);
}

TEST(AssetResolution, ReadsHtmlThatIsNotUtf8WithReplacementCharacters) {
    // The byte 0xe9 followed by '<' is not valid UTF-8. In HTML it becomes U+FFFD, the three bytes
    // ef bf bd, while the script below keeps its byte as stored.
    const auto stored = brotli("<p>caf\xe9</p>");
    const auto script = brotli("const s = '\xe9';");
    const EmbeddedFile files[]{{"/index.html", stored}, {"/raw.js", script}};
    const AssetTable table{files, {}, {}};
    EXPECT_EQ(resolve_asset(table, policy(), "/")->body, "<p>caf\xef\xbf\xbd</p>");
    EXPECT_EQ(resolve_asset(table, policy(), "/raw.js")->body, "const s = '\xe9';");
}

TEST(AssetResolution, AnswersNothingWithoutAUsableIndexPage) {
    const std::vector<std::uint8_t> damaged{1, 2, 3};
    // The index key exists but its stream is unreadable, so the last fallback fails too and the
    // answer is empty.
    const EmbeddedFile files[]{{"/index.html", damaged}};
    EXPECT_FALSE(resolve_asset(AssetTable{files, {}, {}}, policy(), "/").has_value());
    EXPECT_FALSE(resolve_asset(AssetTable{}, policy(), "/anything").has_value());
}

TEST(Decompression, RoundTripsLargeAndGrowingFilesAndRefusesDamagedStreams) {
    const std::string large = [] {
        std::string text;
        for (int i = 0; text.size() < 100'000; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }();
    const std::string grows = incompressible("wOF2", 5000);
    // The three inputs cover output far larger than its stream, output smaller than its stream,
    // and no output at all.
    for (const auto& original : {large, grows, std::string()}) {
        auto stored = brotli(original);
        auto body = decompress(stored);
        ASSERT_TRUE(body.ok()) << body.error();
        EXPECT_EQ(*body, original);
    }
    // Confirms that the random data really grew when compressed; otherwise the round trip above
    // would not cover that case.
    EXPECT_GT(brotli(grows).size(), grows.size());

    auto stored = brotli(large);
    // Cutting off the end leaves a valid beginning, so decompress must notice that the stream
    // never finishes.
    auto truncated = std::vector<std::uint8_t>(stored.begin(), stored.end() - 10);
    auto trailing = stored;
    // A complete stream with one byte after it is refused as well: the whole input must belong to
    // the stream.
    trailing.push_back(0);
    // Zero bytes of input are an error, unlike the stream of an empty file, which round-trips
    // above.
    for (const auto& bad : {truncated, trailing, std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0xff, 0xff}}) {
        EXPECT_FALSE(decompress(bad).ok()) << bad.size() << " bytes";
    }
}

}  // namespace
}  // namespace vantrel::shell
