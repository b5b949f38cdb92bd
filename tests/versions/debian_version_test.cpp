// The Debian form of the application's version keeps the order of releases,
// and our reading of Debian's order agrees with dpkg's own.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "versions/debian_version.h"

namespace vantrel::versions {
namespace {

std::string debian_form(std::string_view semantic) {
    auto version = SemanticVersion::parse(semantic);
    EXPECT_TRUE(version) << version.error();
    auto debian = debian_version_of(*version);
    EXPECT_TRUE(debian) << debian.error();
    return debian ? *debian : std::string();
}

// Ascending in semantic-version precedence, build metadata last.
const std::vector<std::string> ascending = {
    "0.0.9",
    "0.1.0-alpha",
    "0.1.0-alpha.1",
    "0.1.0-alpha.beta",
    "0.1.0-build.6",
    "0.1.0-build.7",
    "0.1.0-build.7+569be990e358",
    "0.1.0-build.8",
    "0.1.0-build.10",
    "0.1.0-rc.1",
    "0.1.0",
    "0.1.0+1",
    "0.1.1",
    "0.10.0",
    "1.0.0",
};

TEST(DebianVersionTest, TheFormOfEachVersion) {
    EXPECT_EQ(debian_form("0.1.0-build.7+569be990e358"), "0.1.0~build.7+569be990e358");
    EXPECT_EQ(debian_form("0.1.1"), "0.1.1");
    EXPECT_EQ(debian_form("2.0.0+exp.sha.5114f85"), "2.0.0+exp.sha.5114f85");
}

TEST(DebianVersionTest, KeepsTheOrderOfReleasesInOursAndInDpkgs) {
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto lower = debian_form(ascending[i]), higher = debian_form(ascending[i + 1]);
        EXPECT_TRUE(compare_debian_versions(lower, higher) < 0) << lower << " < " << higher;
        EXPECT_TRUE(compare_debian_versions(higher, lower) > 0) << higher << " > " << lower;
        EXPECT_TRUE(compare_debian_versions(lower, lower) == 0) << lower;
        const auto dpkg = "dpkg --compare-versions '" + lower + "' lt '" + higher + "'";
        EXPECT_EQ(std::system(dpkg.c_str()), 0) << dpkg;
    }
}

TEST(DebianVersionTest, ComparesAsDpkgDoes) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {
        {"1.0~rc1", "1.0"},       {"1.0", "1.0+b1"},     {"1.0", "1.0-1"},          {"1.0-1", "1.0-2"},
        {"9.9", "1:0.1"},         {"1.0a", "1.0+"},      {"1.0~~", "1.0~"},         {"1.09", "1.10"},
        {"2.0-1~bpo1", "2.0-1"},  {"0.1.0", "0.1.0.0"},  {"1.0~rc9", "1.0~rc10"},
    };
    for (const auto& [lower, higher] : cases) {
        EXPECT_TRUE(compare_debian_versions(lower, higher) < 0) << lower << " < " << higher;
        EXPECT_TRUE(compare_debian_versions(higher, lower) > 0) << higher << " > " << lower;
        const auto dpkg = std::string("dpkg --compare-versions '") + lower + "' lt '" + higher + "'";
        EXPECT_EQ(std::system(dpkg.c_str()), 0) << dpkg;
    }
    EXPECT_TRUE(compare_debian_versions("1.0", "1.00") == 0);
    EXPECT_TRUE(compare_debian_versions("0:1.0", "1.0") == 0);
}

TEST(DebianVersionTest, RefusesIdentifiersWithAHyphen) {
    for (const char* text : {"1.0.0-x-y", "1.0.0+build-5"}) {
        auto version = SemanticVersion::parse(text);
        ASSERT_TRUE(version) << version.error();
        EXPECT_FALSE(debian_version_of(*version)) << text;
    }
}

}  // namespace
}  // namespace vantrel::versions
