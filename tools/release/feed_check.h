#pragma once
// What a build of a given version would do with a release feed kept in a
// folder laid out as the update host serves it (desktop/latest.json beside the
// artefacts). The application's own update check (updates/check.h) runs over
// the folder's files instead of HTTP, with the build's platform keys and the
// given public key, and stops where the installer would start, once the
// artefact has passed the checks the installer hand-off makes first: for the
// Debian package, a package (alone or in a ZIP) that names this application,
// this machine and a version above the running one, and that is the version
// the manifest names.
//
// Requests are answered as a static host would: the manifest from
// desktop/latest.json, an artefact URL under the feed's base URL from the file
// at the rest of its path (percent-decoded), anything missing with 404, and
// an artefact URL elsewhere is refused as not in the feed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "versions/semantic_version.h"

namespace vantrel::tools {

struct FeedCheck {
    std::filesystem::path feed;  // the folder served at base_url
    // "https://host[/path]" without a trailing "/"; empty: the base the
    // manifest's artefact URLs share, each of them <base>/desktop/<file>.
    std::string base_url;
    std::string public_key;  // base64 of the minisign public key text, as builds carry it
    versions::SemanticVersion from;
    std::string package_kind;  // what the build is marked as: "deb", "nsis" or "msi"
};

struct Verdict {
    bool installs = false;
    // "a build of 0.1.0 (deb) would install 0.2.0 from <url>", the failure
    // line that build would print, or why it would take no update.
    std::string line;
};

Verdict check_feed(const FeedCheck& check);

// The Debian form of `version`, once it is a semantic version that has one
// and, when `previous` is given, a release a Debian package of `previous`
// takes as an update; else one line saying why not.
platform::Result<std::string> check_release_version(std::string_view version,
                                                    const std::optional<std::string>& previous);

}  // namespace vantrel::tools
