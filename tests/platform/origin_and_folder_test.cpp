// The asset origin test and the resource folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/asset_origin.h"
#include "platform/resource_folder.h"

namespace vantrel::platform {
namespace {

TEST(AssetOrigin, MatchesOnlyTheAppHostOfTheScheme) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"vantrel-desktop://app/", true},
        {"vantrel-desktop://app", true},
        {"vantrel-desktop://app/settings/development?x=1#y", true},
        {"vantrel-desktop://APP/", true},
        // Escapes that are not UTF-8, or not escapes at all, still name a page of the origin.
        {"vantrel-desktop://app/%FF", true},
        {"vantrel-desktop://app/%zz", true},
        {"vantrel-desktop://app/?q=100%", true},
        {"vantrel-desktop://app/settings/development#%", true},
        {"vantrel-desktop://other/%FF", false},
        {"vantrel-desktop://app:80/", false},
        {"vantrel-desktop://user@app/", false},
        {"vantrel-desktop://other/", false},
        {"vantrel://app/", false},
        {"vantrel-dev://app/", false},
        {"https://app/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(is_asset_origin_uri(uri), expected) << uri;
}

// The development server's origin, as a development build judges its pages.
TEST(AssetOrigin, APageBelongsToAnOriginOnlyWithItsSchemeHostAndPort) {
    const std::string server = "http://127.0.0.1:1420";
    const std::vector<std::pair<std::string, bool>> cases{
        {"http://127.0.0.1:1420/", true},       {"http://127.0.0.1:1420/settings/development?x=1#y", true},
        {"HTTP://127.0.0.1:1420/%FF", true},    {"http://127.0.0.1:1421/", false},
        {"http://127.0.0.1/", false},           {"https://127.0.0.1:1420/", false},
        {"ws://127.0.0.1:1420/", false},        {"http://localhost:1420/", false},
        {"http://user@127.0.0.1:1420/", false}, {"http://127.0.0.1:1420@example.com/", false},
        {"vantrel-desktop://app/", false},      {"", false},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(is_uri_of_origin(uri, server), expected) << uri;
    // A scheme's default port is the same port written or not.
    EXPECT_TRUE(is_uri_of_origin("http://example.com:80/a", "http://example.com"));

    EXPECT_EQ(origin_of("http://127.0.0.1:1420/a?b#c"), server);
    EXPECT_EQ(origin_of("http://example.com:80/"), "http://example.com");
    EXPECT_EQ(origin_of("https://[::1]:8443/"), "https://[::1]:8443");
    EXPECT_EQ(origin_of("not a URL"), "");
}

TEST(AssetOrigin, TheRequestPathIsKeptAsSentWithoutQueryOrFragment) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"vantrel-desktop://app/", "/"},
        {"vantrel-desktop://app", ""},
        {"vantrel-desktop://app/settings/development?x=1#y", "/settings/development"},
        {"vantrel-desktop://app/%FF/%zz/a%20b", "/%FF/%zz/a%20b"},
        {"vantrel-desktop://app/settings/developmen%74", "/settings/developmen%74"},
        {"vantrel-desktop://app?q=/x", ""},
        {"vantrel-desktop://app#/x", ""},
        {"vantrel-desktop://app/?q=100%", "/"},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(asset_request_path(uri), path) << uri;
}

TEST(ResourceFolder, IsTheFolderOfTheRunningExecutable) {
    auto folder = resource_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_TRUE(std::filesystem::exists(*folder / "platform_core_tests"));
}

}  // namespace
}  // namespace vantrel::platform
