/*
 * Parses, prints and orders semantic versions. parse cuts the text from the right, build metadata
 * first, then the pre-release, then the three numbers, and wraps a helper's message in one that
 * quotes the whole text. The ordering and printing lean on its rules: identifiers are not empty,
 * so an empty list means the section is absent, and numeric pre-release identifiers have no
 * leading zeros, so their length can stand for their size.
 */
#include "versions/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "versions/debian_version.h"

namespace vantrel::versions {
namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

platform::Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
    if (!is_numeric(part)) return platform::fail(std::string(what) + " is not a number");
    if (part.size() > 1 && part[0] == '0') return platform::fail(std::string(what) + " has a leading zero");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The part is known to be all digits, so a failure here means a value above
    // 18446744073709551615, the largest that 64 bits hold.
    if (error != std::errc() || end != part.data() + part.size()) {
        return platform::fail(std::string(what) + " is too large");
    }
    return value;
}

// An empty list fails as an empty identifier, as do a doubled and a trailing dot, so "1.0.0-",
// "1.0.0-a..b" and "1.0.0+a." are refused.
platform::Result<std::vector<std::string>> parse_identifiers(std::string_view list, bool is_prerelease) {
    std::vector<std::string> identifiers;
    std::size_t start = 0;
    while (true) {
        auto dot = list.find('.', start);
        auto identifier = list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (identifier.empty()) return platform::fail("empty identifier");
        if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
            return platform::fail("identifier \"" + std::string(identifier) +
                                  "\" has a character other than [0-9A-Za-z-]");
        }
        // Build metadata may keep leading zeros: "+007" passes, "-007" does not.
        if (is_prerelease && is_numeric(identifier) && identifier.size() > 1 && identifier[0] == '0') {
            return platform::fail("numeric identifier \"" + std::string(identifier) + "\" has a leading zero");
        }
        identifiers.emplace_back(identifier);
        if (dot == std::string_view::npos) return identifiers;
        start = dot + 1;
    }
}

// Numeric identifiers by value (pre-release ones have no leading zeros, so the
// longer is the larger) and below alphanumeric ones; alphanumeric ones in ASCII order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = is_numeric(a), b_numeric = is_numeric(b);
    // Lengths stand in for values, so numbers of any length compare without overflow: "10" is
    // above "9".
    if (a_numeric && b_numeric && a.size() != b.size()) return a.size() <=> b.size();
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// The first differing identifier decides; if there is none, the shorter list is lower, so "alpha"
// is below "alpha.1".
std::strong_ordering compare_prerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto order = compare_identifier(a[i], b[i]); order != 0) return order;
    }
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& identifiers) {
    std::string text;
    for (const auto& identifier : identifiers) {
        if (!text.empty()) text += '.';
        text += identifier;
    }
    return text;
}

}  // namespace

platform::Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    auto invalid = [&](const std::string& why) {
        return platform::fail("\"" + std::string(text) + "\" is not a semantic version: " + why);
    };
    SemanticVersion version;
    std::string_view rest = text;
    // Build metadata has to go first because it may hold a "-": in "1.0.0+a-b" that dash must not
    // start a pre-release. A second "+" fails as a bad identifier character.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(rest.substr(plus + 1), false);
        if (!build) return invalid("build metadata: " + build.error());
        version.build = std::move(build).value();
        rest = rest.substr(0, plus);
    }
    // The first "-" is the divider; later ones belong to the identifiers, so "1.0.0-a-b" has the
    // single pre-release identifier "a-b".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto prerelease = parse_identifiers(rest.substr(dash + 1), true);
        if (!prerelease) return invalid("pre-release: " + prerelease.error());
        version.prerelease = std::move(prerelease).value();
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    const char* names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return invalid("expected major.minor.patch");
        auto number = parse_number(rest.substr(0, dot), names[i]);
        if (!number) return invalid(number.error());
        *parts[i] = *number;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return version;
}

std::string SemanticVersion::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!prerelease.empty()) text += "-" + join(prerelease);
    if (!build.empty()) text += "+" + join(build);
    return text;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0) {
        return order;
    }
    // A release sorts above its own pre-releases.
    if (a.prerelease.empty() != b.prerelease.empty()) {
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto order = compare_prerelease(a.prerelease, b.prerelease); order != 0) return order;
    // The leading "+" keeps a version with metadata above the same version without it, whose text
    // is empty: "+" outweighs the end of a run.
    const auto metadata = [](const SemanticVersion& v) {
        return v.build.empty() ? std::string() : "+" + join(v.build);
    };
    const auto x = metadata(a), y = metadata(b);
    if (auto order = compare_debian_version_parts(x, y); order != 0) return order;
    // dpkg's order takes "+01" and "+1" as equal; comparing the text puts "+01" first, so versions
    // with different metadata do not come out equal here.
    return x.compare(y) <=> 0;
}

}  // namespace vantrel::versions
