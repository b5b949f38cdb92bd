#pragma once
// Installing a verified release on Linux: the artefact is a Debian package,
// alone or as the first ".deb" in a ZIP archive. Only the executable of the
// installed Debian package hands one on (marked with package kind "deb" at
// build time, and dpkg lists the package as installed at the running
// version); any other build or copy fails instead. The package must name this
// application, this machine and a newer version; it is placed as "update.deb"
// in a private temporary folder, and the system's package tool installs it
// under the system's authorisation prompt.
//
// A waiting process outlives the application: once the package tool has
// ended it asks dpkg which version is installed, removes the temporary
// folder, waits until the application has ended and starts it again: the new
// version when the package's version is installed, else the same executable
// with hand_off_failure_variable set to why the install did not happen
// (dismissed or unavailable authorisation, a failed package tool, or a tool
// that ended without upgrading). That run reports it and checks for no
// update, so no prompt is ever repeated within one start.
// An installer executable or MSI package is not for Linux.
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/result.h"
#include "updates/debian_package.h"
#include "versions/semantic_version.h"

namespace vantrel::updates {

// The one environment variable the application reads of its own: set only by
// the waiting process when it starts the application again after a failed install.
inline constexpr const char* hand_off_failure_variable = "VANTREL_UPDATE_FAILED";

struct LinuxInstaller {
    versions::SemanticVersion running_version;
    std::string package_kind;  // what the executable is marked as ("deb"), empty when unmarked
    DebianHandOff hand_off;
    platform::ProgramCall relaunch;     // the application, started again once the install has ended
    platform::Environment environment;  // the user's, for the package tool and the relaunched application
    std::stop_token stop;               // the application is closing: nothing more is started
};

// Returns once the hand-off runs (its outcome is not awaited: the caller ends
// its process, and the waiting process starts the application once it has),
// or the failure, having started nothing.
platform::Status install_on_linux(std::string_view artefact, const LinuxInstaller& installer);

}  // namespace vantrel::updates
