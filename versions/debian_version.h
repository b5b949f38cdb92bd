#pragma once
// Debian package versions: the application's semantic version in Debian's form,
// and Debian's own version order (as dpkg compares).
//
// The form keeps the order of releases as dpkg sees them:
//   1.2.3                    -> 1.2.3
//   1.2.3-build.7            -> 1.2.3~build.7        ("~" sorts below the release)
//   1.2.3-build.7+569be990e3 -> 1.2.3~build.7+569be990e3
// Numeric pre-release identifiers compare by value and below alphanumeric ones,
// a shorter list below a longer one that it begins, and build metadata after
// all of that, as in semantic-version precedence; build metadata among itself
// compares in dpkg's order in both (see semantic_version.h). The two orders
// still differ for pre-release identifiers that mix letters and digits ("rc9"
// is below "rc10" to dpkg, above it in ASCII order) and for metadata that
// differs only in leading zeros (equal to dpkg). Pre-release or build
// identifiers holding "-" have no Debian form (dpkg would read the last "-" as
// the start of a Debian revision) and are refused.
#include <compare>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "versions/semantic_version.h"

namespace vantrel::versions {

platform::Result<std::string> debian_version_of(const SemanticVersion& version);

// dpkg's order: epoch, then upstream version, then Debian revision; in each,
// runs of non-digits ("~" below everything, even the end; letters below other
// characters) alternate with runs of digits compared by value.
std::strong_ordering compare_debian_versions(std::string_view a, std::string_view b);

// dpkg's order of one part (an upstream version or a revision) alone.
std::strong_ordering compare_debian_version_parts(std::string_view a, std::string_view b);

}  // namespace vantrel::versions
