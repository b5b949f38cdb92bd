#pragma once
// Semantic Versioning 2.0 versions: parsed once into parts, printed back to the
// same text, and ordered by precedence with the build metadata as the last key
// (so versions that differ only in build metadata are not equal).
//
// Build metadata among itself is ordered as dpkg orders it in the version's
// Debian form ("+" and the identifiers joined by "."; none below any), so that
// a rebuild this order calls newer is newer to dpkg too; metadata dpkg holds
// equal (differing only in leading zeros) falls back to ASCII order.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vantrel::versions {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // identifiers after "-"
    std::vector<std::string> build;       // identifiers after "+"

    static platform::Result<SemanticVersion> parse(std::string_view text);
    std::string to_string() const;

    friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
    friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

}  // namespace vantrel::versions
