#pragma once
// Installing a verified release on Linux: the artefact is a Debian package,
// alone or as the first ".deb" in a ZIP archive. The package must name this
// application, this machine and a newer version; it is placed in a private
// temporary folder, and the system's package tool installs it under the
// system's authorisation prompt. Once the install succeeded the application
// is started again. An installer executable or MSI package is not for Linux.
#include <string_view>

#include "platform/process.h"
#include "platform/result.h"
#include "versions/semantic_version.h"
#include "updates/debian_package.h"

namespace vantrel::updates {

struct LinuxInstaller {
    versions::SemanticVersion running_version;
    DebianHandOff hand_off;
    platform::ProgramCall relaunch;  // the application, started after a successful install
    platform::Environment environment;  // the user's, for the package tool and the relaunched application
};

// Returns once the hand-off is started (its outcome is not awaited), or the failure.
platform::Status install_on_linux(std::string_view artefact, const LinuxInstaller& installer);

}  // namespace vantrel::updates
