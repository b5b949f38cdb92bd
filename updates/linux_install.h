#pragma once
// Installing a verified release on Linux: the artefact is a Debian package,
// alone or as the first ".deb" in a ZIP archive. Only the executable of the
// installed Debian package hands one on (marked with package kind "deb" at
// build time, and dpkg lists the package as installed at the running
// version), which check_installable_on_linux answers before anything is
// downloaded; any other build or copy fails instead. The package must name
// this application, this machine and a newer version, the release's own; it is placed as
// "update.deb" in a private temporary folder and handed to the waiting program
// (linux_hand_off.h), which runs the root side (privileged_install.h) under
// the system's authorisation prompt and starts the application again once it
// has ended.
// An installer executable or MSI package is not for Linux.
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/result.h"
#include "updates/debian_package.h"
#include "updates/linux_hand_off.h"
#include "versions/semantic_version.h"

namespace vantrel::updates {

struct LinuxInstaller {
    versions::SemanticVersion running_version;
    versions::SemanticVersion release_version;  // the release the artefact was downloaded for
    std::string package_kind;                   // what the executable is marked as ("deb"), empty when unmarked
    DebianHandOff hand_off;
    std::filesystem::path waiter;       // the waiting program
    std::filesystem::path lock_file;    // the hand-off lock its process holds; empty for none
    platform::ProgramCall relaunch;     // the application, started again once the install has ended
    platform::Environment environment;  // the user's, for the waiting program and all it starts
    std::stop_token stop;               // the application is closing: nothing more is started
};

// Whether this copy of the application installs Debian packages at all: a
// build marked "deb" whose version dpkg lists as installed. The package query
// is ended at once when `stop` is requested.
platform::Status check_installable_on_linux(const LinuxInstaller& installer);

// Returns once the hand-off runs (its outcome is not awaited: the caller ends
// its process, and the waiting program starts the application once it has),
// or the failure, having started nothing. hand_off_running_message when
// another waiting program holds the lock.
platform::Status install_on_linux(std::string_view artefact, const LinuxInstaller& installer);

}  // namespace vantrel::updates
