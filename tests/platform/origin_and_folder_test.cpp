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
