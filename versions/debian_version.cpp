/*
 * Compares version strings in dpkg's order and writes a semantic version in a form that order can
 * read. compare_debian_versions splits both strings and hands the upstream parts, then the
 * revisions, to compare_debian_version_parts, which works on the characters in place. That
 * function also serves callers with a single part, such as build metadata.
 */
#include "versions/debian_version.h"

#include <cctype>

namespace vantrel::versions {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Weight of one character within a non-digit run; the end of the run weighs 0.
int weight(char c) {
    if (c == '~') return -1;
    if (std::isalpha(static_cast<unsigned char>(c))) return c;
    // Letters weigh at most 255, so adding 256 puts any other character above them: "z" is 122 and
    // "+" is 299.
    return static_cast<unsigned char>(c) + 256;
}

}  // namespace

std::strong_ordering compare_debian_version_parts(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // Both sides step together until each is at a digit or its end. In "1.2~b" against "1.2"
        // the "~" weighs -1 against 0 for the end, so the first is lower.
        while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
            const int x = i < a.size() && !is_digit(a[i]) ? weight(a[i]) : 0;
            const int y = j < b.size() && !is_digit(b[j]) ? weight(b[j]) : 0;
            if (x != y) return x <=> y;
            if (i < a.size() && !is_digit(a[i])) ++i;
            if (j < b.size() && !is_digit(b[j])) ++j;
        }
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        // Digits by value: the longer run wins; at equal length the first differing digit.
        std::size_t start_i = i, start_j = j;
        while (i < a.size() && is_digit(a[i])) ++i;
        while (j < b.size() && is_digit(b[j])) ++j;
        // With leading zeros skipped, a longer run is a larger number: "10" beats "9" by two
        // digits to one. Nothing is converted, so long runs cannot overflow.
        if (auto order = (i - start_i) <=> (j - start_j); order != 0) return order;
        if (auto order = a.substr(start_i, i - start_i).compare(b.substr(start_j, j - start_j)) <=> 0; order != 0) {
            return order;
        }
    }
    return std::strong_ordering::equal;
}

namespace {

// The views point into the string given to split, which must outlive them.
struct Parts {
    unsigned long long epoch = 0;
    std::string_view upstream;
    std::string_view revision;
};

// Cuts at the first ":" and the last "-": "1:2-3-4" gives epoch 1, upstream "2-3" and revision
// "4". Without a "-" the revision is empty, which compares equal to "0".
Parts split(std::string_view version) {
    Parts parts;
    if (auto colon = version.find(':'); colon != std::string_view::npos) {
        for (char c : version.substr(0, colon)) {
            if (is_digit(c)) parts.epoch = parts.epoch * 10 + static_cast<unsigned>(c - '0');
        }
        version = version.substr(colon + 1);
    }
    if (auto dash = version.rfind('-'); dash != std::string_view::npos) {
        parts.revision = version.substr(dash + 1);
        version = version.substr(0, dash);
    }
    parts.upstream = version;
    return parts;
}

}  // namespace

platform::Result<std::string> debian_version_of(const SemanticVersion& version) {
    // The numbers hold no "-", so the first one starts the pre-release.
    std::string text = version.to_string();
    if (!version.prerelease.empty()) text[text.find('-')] = '~';
    // A "-" still here belongs to an identifier, as in "1.2.3-rc-1", by now "1.2.3~rc-1".
    if (text.find('-') != std::string::npos) {
        return platform::fail("\"" + version.to_string() +
                              "\" has no Debian version: its pre-release or build identifiers hold \"-\"");
    }
    return text;
}

std::strong_ordering compare_debian_versions(std::string_view a, std::string_view b) {
    const auto x = split(a), y = split(b);
    if (auto order = x.epoch <=> y.epoch; order != 0) return order;
    if (auto order = compare_debian_version_parts(x.upstream, y.upstream); order != 0) return order;
    return compare_debian_version_parts(x.revision, y.revision);
}

}  // namespace vantrel::versions
