// Semantic versions: parse, print back, reject malformed text, and order by
// precedence with the build metadata as the last key.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "versions/semantic_version.h"

namespace vantrel::versions {
namespace {

// A text that does not parse is recorded as a failure and yields a default version, so a loop over
// many texts still reaches the rest.
SemanticVersion v(const std::string& text) {
    auto parsed = SemanticVersion::parse(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed ? "" : parsed.error());
    return parsed ? *parsed : SemanticVersion{};
}

TEST(SemanticVersionTest, ParsesTheApplicationVersionIntoItsParts) {
    auto version = v("0.1.0-build.7+569be990e358");
    EXPECT_EQ(version.major, 0u);
    EXPECT_EQ(version.minor, 1u);
    EXPECT_EQ(version.patch, 0u);
    // Identifiers are split at the dots and kept as text, numeric ones included: "7" is a string
    // here.
    EXPECT_EQ(version.prerelease, (std::vector<std::string>{"build", "7"}));
    EXPECT_EQ(version.build, (std::vector<std::string>{"569be990e358"}));
}

// The texts sit at the edges of the grammar: 18446744073709551615 is the largest 64-bit number,
// leading zeros are allowed in build metadata (001) and in an identifier with a letter (0A), and
// hyphens after the first belong to the identifiers.
TEST(SemanticVersionTest, PrintsBackTheSameText) {
    for (const std::string text : {"0.1.0-build.7+569be990e358", "1.0.0", "1.0.0-alpha.1", "1.0.0+001",
                                   "10.20.30-rc.1-x+build.5-y", "18446744073709551615.0.0", "1.0.0-0A.is.legal"}) {
        EXPECT_EQ(v(text).to_string(), text);
    }
}

// Leading zeros are refused in the three numbers and in a numeric pre-release identifier, and so
// are empty identifiers. 18446744073709551616 is one above the 64-bit range and must fail instead
// of wrapping to 0.
TEST(SemanticVersionTest, RejectsMalformedText) {
    for (const std::string text : {"",
                                   "1",
                                   "1.2",
                                   "1.2.3.4",
                                   "01.2.3",
                                   "1.02.3",
                                   "1.2.03",
                                   "1.2.3-",
                                   "1.2.3-01",
                                   "1.2.3+",
                                   "1.2.3-a..b",
                                   "1.2.3+a..b",
                                   "1.2.3-é",
                                   "1.2.3+a+b",
                                   "v1.2.3",
                                   " 1.2.3",
                                   "1.2.3 ",
                                   "-1.2.3",
                                   "18446744073709551616.0.0",
                                   "1..3"}) {
        auto parsed = SemanticVersion::parse(text);
        EXPECT_FALSE(parsed.ok()) << "accepted \"" << text << "\"";
        // The error is read only when parsing failed, so a wrongly accepted text costs one failed
        // expectation and the loop goes on. The message has to quote the refused text.
        if (!parsed) {
            EXPECT_NE(parsed.error().find(text), std::string::npos) << parsed.error();
        }
    }
}

// Numeric identifiers compare as numbers (beta.2 below beta.11) and sort below alphanumeric ones
// (alpha.1 below alpha.beta). In build metadata, 01.a and 1.a are equal to dpkg, so ASCII order
// puts the one starting with "0" first; a10 is below a.1 because the non-digit run "a" ends where
// "a." goes on.
TEST(SemanticVersionTest, OrdersByPrecedenceThenBuildMetadata) {
    // Each strictly below the next.
    const std::vector<std::string> ascending{
        "0.1.0-build.7+569be990e358",
        "0.1.0-build.7+569be990e359",
        "0.1.0-build.8",
        "0.1.0-build.10",
        "0.1.0",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0-rc.1+zzz",
        "1.0.0",
        // Build metadata in dpkg's order, ASCII order where dpkg sees no difference.
        "1.0.0+1",
        "1.0.0+01.a",
        "1.0.0+1.a",
        "1.0.0+2",
        "1.0.0+a",
        "1.0.0+a9",
        "1.0.0+a10",
        "1.0.0+a.1",
        "1.0.1",
        "1.2.0",
        "2.0.0",
        "10.0.0",
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i])) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_EQ(v("1.0.0-rc.1+b.2"), v("1.0.0-rc.1+b.2"));
    // dpkg sees no difference between these two, yet they must not be equal: build metadata counts
    // in equality as it does in the order.
    EXPECT_NE(v("1.0.0+01"), v("1.0.0+1"));
}

}  // namespace
}  // namespace vantrel::versions
