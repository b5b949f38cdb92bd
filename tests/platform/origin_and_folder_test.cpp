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

TEST(ResourceFolder, IsTheFolderOfTheRunningExecutable) {
    auto folder = resource_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_TRUE(std::filesystem::exists(*folder / "platform_core_tests"));
}

}  // namespace
}  // namespace vantrel::platform
