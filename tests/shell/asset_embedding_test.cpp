// The build-time embedder: inline script hashes and the table it makes of a
// real folder.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/asset_resolver.h"
#include "shell/embedding/asset_embedding.h"

namespace vantrel::tools {
namespace {

// Works through the embedder from its smallest step to its whole output: script text is found,
// text is hashed, then a folder becomes entries and pages. The hash test pins sha256_source to
// literal digests, so the folder test can call that same function to state the sources it expects.
// Folder tests fill their own temporary directory through write before embed_folder reads it. The
// stored bytes are then run through the shell's decompress, so the writing and reading sides are
// checked against each other.
TEST(InlineScripts, FindsTheTextOfEachScriptWithoutSource) {
    struct Case {
        std::string html;
        std::vector<std::string> scripts;
    };
    // Expected text keeps its tabs and newlines because a policy hash covers the exact characters
    // between the tags. A src attribute excludes a script in either letter case while data-src
    // does not, a > inside quotes does not end the tag, and an empty script counts as one empty
    // string, not as no script.
    const std::vector<Case> cases{
        {"<div><script>\n\t\tstart();\n\t</script></div>", {"\n\t\tstart();\n\t"}},
        {"<script src=\"/a.js\"></script><script type=\"module\">b()</script>", {"b()"}},
        {"<SCRIPT Type=module>c()</SCRIPT>", {"c()"}},
        {"<script data-note=\"a > b\">d()</script>", {"d()"}},
        {"<script data-src=x>e()</script><script SRC=x.js></script>", {"e()"}},
        {"<!-- <script>hidden()</script> --><script>f()</script>", {"f()"}},
        {"<scripts>no</scripts><link rel=\"modulepreload\" href=\"/x.js\">", {}},
        {"<script></script>", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

TEST(InlineScripts, HashesTheExactTextAsACspSource) {
    EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

class EmbedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        folder_ =
            std::filesystem::temp_directory_path() / ("embed-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so files left by an interrupted run could otherwise appear as
        // extra entries.
        std::filesystem::remove_all(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void write(const std::string& relative, const std::string& data) {
        auto path = folder_ / relative;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary, so it is flushed and closed when this statement ends, before
        // embed_folder opens the file. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << data;
    }

    std::filesystem::path folder_;
};

TEST_F(EmbedFolder, StoresEveryFileCompressedUnderItsKeyWithPageHashes) {
    write("index.html", "<script>one()</script><script src=\"/x.js\"></script>");
    write("settings/development.html", "<script>two()</script>");
    write("_app/version.json", "{\"version\":\"1\"}");
    // An empty file must still get an entry, with a stream that decompresses to nothing.
    write("_app/immutable/empty.js", "");

    auto embedded = embed_folder(folder_);
    ASSERT_TRUE(embedded.ok()) << embedded.error();
    std::vector<std::string> keys;
    for (const auto& entry : embedded->entries) keys.push_back(entry.key);
    // Keys come out sorted by byte, not in the order written above: '_' (0x5f) comes before 'i'
    // (0x69).
    EXPECT_EQ(keys, (std::vector<std::string>{"/_app/immutable/empty.js", "/_app/version.json", "/index.html",
                                              "/settings/development.html"}));
    for (const auto& entry : embedded->entries) {
        // The key's leading slash has to go: joining an absolute path would replace folder_
        // instead of extending it.
        std::ifstream in(folder_ / entry.key.substr(1), std::ios::binary);
        std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto body = shell::decompress(
            std::span(reinterpret_cast<const std::uint8_t*>(entry.compressed.data()), entry.compressed.size()));
        ASSERT_TRUE(body.ok()) << entry.key;
        EXPECT_EQ(*body, original) << entry.key;
    }
    ASSERT_EQ(embedded->pages.size(), 2u);
    EXPECT_EQ(embedded->pages[0].key, "/index.html");
    // The index page has two script tags but one source, since the one with src has no inline text
    // to hash.
    EXPECT_EQ(embedded->pages[0].sources, std::vector<std::string>{sha256_source("one()")});
    EXPECT_EQ(embedded->pages[1].key, "/settings/development.html");
    EXPECT_EQ(embedded->pages[1].sources, std::vector<std::string>{sha256_source("two()")});

    const std::string source = generate_source(*embedded);
    EXPECT_NE(source.find("{\"/settings/development.html\", page_"), std::string::npos);
}

TEST_F(EmbedFolder, FailsWithoutAnIndexPageOrFolder) {
    // The folder exists and holds a page, so the missing index alone causes this failure.
    write("other.html", "<p></p>");
    auto no_index = embed_folder(folder_);
    ASSERT_FALSE(no_index.ok());
    EXPECT_NE(no_index.error().find("index.html"), std::string::npos);
    EXPECT_FALSE(embed_folder(folder_ / "missing").ok());
}

}  // namespace
}  // namespace vantrel::tools
