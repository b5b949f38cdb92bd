#pragma once
// The start-up update check as one sequence over injected steps (the HTTP
// request and the installer hand-off), so that it runs the same against a real
// server and in tests:
//
// 1. Read the settings: no endpoints, or one that is not HTTPS, fails.
// 2. For each endpoint, placeholders filled: GET it (Accept: application/json).
//    No response: remember why and go on. 204: no update, stop quietly. Another
//    status outside 2xx: go on, nothing remembered. 2xx: this is the manifest.
// 3. No manifest: the last remembered failure, else "Could not fetch a valid
//    release JSON from the remote".
// 4. Read the release record; 5. not above the running version: no update. A
//    build marked as the Debian package also needs the release above it in
//    dpkg's order of their Debian forms (the package tool refuses anything
//    else), so a release the two orders disagree on is quietly no update.
// 6. Choose the artefact for this build's platform keys, and ask whether
//    this copy installs it at all (`may_install`), before any download.
// 7. GET it (Accept: application/octet-stream); outside 2xx fails with
//    "Download request failed with status: <code> <reason>".
// 8. Verify its minisign signature with the configured key.
// 9. Hand it to `install`, which starts the installer; the caller then ends
//    the process.
// Nothing is retried. Once `stop` is requested (the application is closing)
// the check ends after the step under way, before any installer is started.
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/result.h"
#include "updates/settings.h"
#include "versions/semantic_version.h"

namespace vantrel::updates {

// Bodies are held in memory whole; these bounds are far above a real manifest
// and a real release, and keep a hostile server from exhausting memory.
inline constexpr std::size_t manifest_size_limit = 4 * 1024 * 1024;
inline constexpr std::size_t artefact_size_limit = std::size_t{512} * 1024 * 1024;

inline constexpr const char* no_manifest_message = "Could not fetch a valid release JSON from the remote";
inline constexpr const char* check_abandoned_message =
    "the update check was abandoned because the application is closing";

struct UpdateInputs {
    nlohmann::json settings;  // the "updater" service settings
    versions::SemanticVersion current_version;
    BuildTarget target;
    std::string user_agent;  // "<updater>/<version>"
    std::size_t artefact_limit = artefact_size_limit;
    std::stop_token stop;
};

struct UpdateSteps {
    std::function<platform::Result<platform::HttpResponse>(const platform::HttpGet&)> fetch;
    // Starts the installer for the verified artefact bytes of the release of
    // `release_version`; a failure is the check's failure.
    std::function<platform::Status(std::string_view artefact, const versions::SemanticVersion& release_version,
                                   const UpdaterSettings&)>
        install;
    // Whether this copy of the application installs a release at all, asked
    // before the download; a failure is the check's failure. Empty: it does.
    std::function<platform::Status()> may_install = nullptr;
};

enum class UpdateOutcome { no_update, installer_started };

platform::Result<UpdateOutcome> check_for_update(const UpdateInputs& inputs, const UpdateSteps& steps);

// Whether this build takes `release` as an update (step 5): above the running
// version, and for the Debian package above it in dpkg's order too.
platform::Result<bool> is_update(const versions::SemanticVersion& release, const UpdateInputs& inputs);

// The one line a failed check writes: "Desktop update check failed: <why>".
// `why` may quote a server's text: it is written escaped for the terminal
// (platform/terminal_text.h), so that it stays one line and cannot forge
// another or drive the terminal.
std::string update_failure_line(std::string_view why);

}  // namespace vantrel::updates
