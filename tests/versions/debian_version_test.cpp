// The Debian form of the application's version keeps the order of releases,
// and our reading of Debian's order agrees with dpkg's own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "versions/debian_version.h"

namespace vantrel::versions {
namespace {

// Failures are recorded and the test goes on: a version without a Debian form comes back as an
// empty string.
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

// The hyphen before the pre-release turns into "~", which Debian sorts even before the end of a
// version, so 0.1.0~build.7 comes below 0.1.0. Dots, "+" and build metadata stay as they are.
TEST(DebianVersionTest, TheFormOfEachVersion) {
    EXPECT_EQ(debian_form("0.1.0-build.7+569be990e358"), "0.1.0~build.7+569be990e358");
    EXPECT_EQ(debian_form("0.1.1"), "0.1.1");
    EXPECT_EQ(debian_form("2.0.0+exp.sha.5114f85"), "2.0.0+exp.sha.5114f85");
}

// Only neighbours are compared; the rest of the order follows from them. Each pair is asked in
// both directions of our comparison and once of dpkg itself, so the test needs dpkg on the
// machine.
TEST(DebianVersionTest, KeepsTheOrderOfReleasesInOursAndInDpkgs) {
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto lower = debian_form(ascending[i]), higher = debian_form(ascending[i + 1]);
        EXPECT_TRUE(compare_debian_versions(lower, higher) < 0) << lower << " < " << higher;
        EXPECT_TRUE(compare_debian_versions(higher, lower) > 0) << higher << " > " << lower;
        EXPECT_TRUE(compare_debian_versions(lower, lower) == 0) << lower;
        // The quotes hand each version through the shell as one literal word. dpkg exits with 0
        // when the relation holds.
        const auto dpkg = "dpkg --compare-versions '" + lower + "' lt '" + higher + "'";
        EXPECT_EQ(std::system(dpkg.c_str()), 0) << dpkg;
    }
}

TEST(DebianVersionTest, ComparesAsDpkgDoes) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    // Rules that semantic versions don't reach are covered too. A missing epoch counts as 0, so
    // 9.9 is below 1:0.1; letters sort before other characters, so 1.0a is below 1.0+; digit runs
    // compare as numbers, so 1.09 is below 1.10.
    const Case cases[] = {
        {"1.0~rc1", "1.0"},      {"1.0", "1.0+b1"},    {"1.0", "1.0-1"},        {"1.0-1", "1.0-2"},
        {"9.9", "1:0.1"},        {"1.0a", "1.0+"},     {"1.0~~", "1.0~"},       {"1.09", "1.10"},
        {"2.0-1~bpo1", "2.0-1"}, {"0.1.0", "0.1.0.0"}, {"1.0~rc9", "1.0~rc10"},
    };
    for (const auto& [lower, higher] : cases) {
        EXPECT_TRUE(compare_debian_versions(lower, higher) < 0) << lower << " < " << higher;
        EXPECT_TRUE(compare_debian_versions(higher, lower) > 0) << higher << " > " << lower;
        const auto dpkg = std::string("dpkg --compare-versions '") + lower + "' lt '" + higher + "'";
        EXPECT_EQ(std::system(dpkg.c_str()), 0) << dpkg;
    }
    // Equal without being the same text: 0 and 00 are the same number, and an absent epoch equals
    // epoch 0.
    EXPECT_TRUE(compare_debian_versions("1.0", "1.00") == 0);
    EXPECT_TRUE(compare_debian_versions("0:1.0", "1.0") == 0);
}

// dpkg's verdict on two versions: -1, 0 or 1.
int dpkg_order(const std::string& a, const std::string& b) {
    // Asks for "lt" and then "eq"; when neither holds, the order is taken to be 1.
    for (const auto& [relation, order] : {std::pair{"lt", -1}, std::pair{"eq", 0}}) {
        const auto command = "dpkg --compare-versions '" + a + "' " + relation + " '" + b + "'";
        if (std::system(command.c_str()) == 0) return order;
    }
    return 1;
}

int sign(std::strong_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

TEST(DebianVersionTest, SemanticOrderAgreesWithDpkgOnTheDebianFormsExceptWhereKnown) {
    struct Case {
        const char* a;
        const char* b;
        bool agree;  // false: the cases an update check of the Debian package must settle by dpkg's order
    };
    // In the pairs marked false the two rules part. Semantic order compares rc9 and rc10 as text,
    // where "9" is above "1", while dpkg compares 9 with 10. It also puts the number 10 below the
    // alphanumeric 9a, where dpkg sees 10 above 9.
    const std::vector<Case> cases = {
        {"0.1.0-build.7+569be990e358", "0.1.0-build.7+569be990e359", true},
        {"0.1.0-build.7+569be990e358", "0.1.0-build.7+0a1b2c3d4e5f", true},
        {"0.1.0-build.7+569be990e358", "0.1.0-build.7+56a0be990e35", true},
        {"0.1.0-build.7+9f0e", "0.1.0-build.7+10ab", true},
        {"0.1.0-build.7+abc", "0.1.0-build.7+ab9", true},
        {"0.1.0-build.7+e9", "0.1.0-build.7+e10", true},
        {"0.1.0-build.7", "0.1.0-build.7+0", true},
        {"1.0.0+1.a", "1.0.0+1a", true},
        {"1.0.0+a.b", "1.0.0+a", true},
        {"1.0.0+ab", "1.0.0+a.b", true},
        {"1.0.0-rc.1", "1.0.0-rc.2", true},
        {"1.0.0-rc.1", "1.0.0-rc.1.1", true},
        {"1.0.0-alpha", "1.0.0-alpha1", true},
        {"1.0.0-1", "1.0.0-a", true},
        {"1.0.0-rc.1+x", "1.0.0-rc.1.1", true},
        {"0.1.0-build.7+e1", "0.1.0-build.7+e01", false},  // equal to dpkg
        {"1.0.0-rc9", "1.0.0-rc10", false},
        {"0.1.0-build.7+569be990e358", "0.1.0-build.7a", false},
        {"1.0.0-10", "1.0.0-9a", false},
    };
    // And commit pairs as every build carries them (a fixed pseudo-random sequence).
    std::vector<std::string> commits;
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 40; ++i) {
        std::string commit;
        for (int digit = 0; digit < 12; ++digit) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // The shift and mask take bits 59 to 62, an index from 0 to 15. The low bits of such a
            // generator repeat quickly: the lowest one merely alternates.
            commit += "0123456789abcdef"[(state >> 59) & 15];
        }
        commits.push_back("0.1.0-build.7+" + commit);
    }
    std::vector<Case> all = cases;
    // Forty commits make twenty separate pairs. Each Case borrows its text from commits, so that
    // vector must be complete before this loop and stay unchanged after it.
    for (std::size_t i = 0; i + 1 < commits.size(); i += 2)
        all.push_back({commits[i].c_str(), commits[i + 1].c_str(), true});

    for (const auto& c : all) {
        auto a = SemanticVersion::parse(c.a), b = SemanticVersion::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        const int semantic = sign(*a <=> *b);
        const int dpkg = dpkg_order(debian_form(c.a), debian_form(c.b));
        // Build metadata is the last key of the semantic order, so differing texts never tie, even
        // where dpkg calls them equal.
        EXPECT_NE(semantic, 0) << c.a << " " << c.b;
        // Must hold for the pairs marked false as well: our Debian comparison follows dpkg,
        // whatever the semantic order says.
        EXPECT_EQ(sign(compare_debian_versions(debian_form(c.a), debian_form(c.b))), dpkg) << c.a << " " << c.b;
        EXPECT_EQ(semantic == dpkg, c.agree) << c.a << " vs " << c.b << ": ours " << semantic << ", dpkg " << dpkg;
    }
}

// Both texts are valid semantic versions. A hyphen inside an identifier has no Debian form,
// because Debian reads a hyphen as the start of the package revision.
TEST(DebianVersionTest, RefusesIdentifiersWithAHyphen) {
    for (const char* text : {"1.0.0-x-y", "1.0.0+build-5"}) {
        auto version = SemanticVersion::parse(text);
        ASSERT_TRUE(version) << version.error();
        EXPECT_FALSE(debian_version_of(*version)) << text;
    }
}

}  // namespace
}  // namespace vantrel::versions
