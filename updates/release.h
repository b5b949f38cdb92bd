#pragma once
// The release record an update endpoint serves, read from the manifest's bytes,
// and the artefact it names for this build.
//
//   {"version": "v0.2.0", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}
//
// "name" is read when "version" is absent; any number of leading "v" is
// dropped. With "platforms" the top-level "url" and "signature" are not used;
// without it both are required. Unknown keys are ignored.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "versions/semantic_version.h"

namespace vantrel::updates {

struct Artefact {
    std::string url;
    std::string signature;  // base64 of the minisign signature file's text
};

struct Release {
    versions::SemanticVersion version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as given; checked to be RFC 3339
    std::optional<std::map<std::string, Artefact>> platforms;
    std::optional<Artefact> artefact;  // the top-level one, when there are no platforms
};

// Parses the manifest; a failure is the reader's description of what does not fit.
platform::Result<Release> read_release(std::string_view manifest_bytes);

// True for an RFC 3339 date and time ("2026-01-02T03:04:05.5+01:00"); else
// the description of the first fault.
platform::Status check_rfc3339(std::string_view text);

// The artefact for the first of `keys` that "platforms" lists, else the
// "None of the fallback platforms" failure; the top-level one without "platforms".
platform::Result<Artefact> choose_artefact(const Release& release, const std::vector<std::string>& keys);

}  // namespace vantrel::updates
