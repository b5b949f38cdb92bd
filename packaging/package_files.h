#pragma once
// Build-time half of the Debian package: the texts that describe the
// application to the system, made from the compiled configuration so that the
// package, its desktop entry and its AppStream data can never disagree with the
// program about its name, version or identity.
//
// The desktop entry and the AppStream component are named after the
// identifier, which is also the window class and the web view's folder name,
// so the desktop groups the window with its entry.
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/configuration.h"

namespace vantrel::tools {

struct PackageMetadata {
    std::string package_name;    // Debian package and command name, e.g. "vantrel-desktop"
    std::string version;         // semantic version, as compiled in
    std::string debian_version;  // its Debian form (versions/debian_version.h)
    std::string source_commit;   // as Identity::source_commit; empty when unknown
    std::string product_name;
    std::string identifier;
    std::string summary;
    std::string description;
    std::string maintainer;  // "Name <address>"
    std::string homepage;
    std::time_t release_time = 0;  // when this release was made, seconds since the epoch
};

// Fails when the version has no Debian form.
platform::Result<PackageMetadata> package_metadata(const shell::Configuration& configuration, std::string package_name,
                                                   std::string maintainer, std::string homepage,
                                                   std::time_t release_time);

// CPack settings (CMake `set` commands) for the package's name, version and description.
std::string cpack_settings(const PackageMetadata& metadata);

// share/applications/<identifier>.desktop: starts the command on PATH.
std::string desktop_entry(const PackageMetadata& metadata);

// share/metainfo/<identifier>.metainfo.xml
std::string appstream_metainfo(const PackageMetadata& metadata);

// share/polkit-1/actions/<identifier>.update.policy: the action under which
// the authorisation program runs the update's root side (`installer`, its
// installed path) as root, after an administrator's password each time. Its
// message names the application; polkit can show the version only through the
// command line, so the message ends with it: the installer, then the
// version, the SHA-256 of the checked package and the package's file.
std::string polkit_policy(const PackageMetadata& metadata, std::string_view installer);

// The package's changelog (usr/share/doc/<package>/changelog, gzipped by the
// build), naming the commit the release is built from when it is known.
std::string debian_changelog(const PackageMetadata& metadata);

// Edge of a square PNG image from its header; fails for anything else, since
// a themed icon must be square and its folder is named after its size.
platform::Result<int> square_png_edge(std::span<const std::uint8_t> bytes);

}  // namespace vantrel::tools
