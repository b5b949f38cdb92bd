#pragma once
// Debian packages as update artefacts: the control data read from the
// package's own bytes (the "ar" archive's control.tar.{gz,xz,zst} member), the
// check that it is a newer build of this very package for this machine, and
// the command line that installs it.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"
#include "versions/semantic_version.h"

namespace vantrel::updates {

// The Debian package the application is shipped in.
inline constexpr std::string_view debian_package_name = "vantrel-desktop";

// dpkg's name for this machine's architecture ("amd64" on x86_64).
std::string_view debian_architecture();

// The fields of the package's "control" file (names as written).
using ControlFields = std::map<std::string, std::string, std::less<>>;

// Reads the control file out of the package's bytes; fails when they are no
// Debian package or hold no control file. Decompressed control data is bounded.
platform::Result<ControlFields> read_debian_control(std::string_view package_bytes);

struct ExpectedPackage {
    std::string_view name;          // debian_package_name
    std::string_view architecture;  // debian_architecture()
    versions::SemanticVersion running_version;
    // The release the package was downloaded for, when known.
    std::optional<versions::SemanticVersion> release_version = std::nullopt;
};

// Succeeds when Package, Architecture and Version name this package, this
// machine, and a version above the running one in dpkg's order (the running
// version in its Debian form) that is the release's own. The manifest's
// version is not signed; the package's is: a package of another version than
// its release would be installed and then offered again at every start.
platform::Status check_debian_package(const ControlFields& control, const ExpectedPackage& expected);

// Where the hand-off's programs are; absolute paths, never looked up in PATH.
struct DebianHandOff {
    std::filesystem::path authorisation_program = "/usr/bin/pkexec";
    // The root side of the install (privileged_install.h), beside the waiting program.
    std::filesystem::path privileged_installer;
    std::filesystem::path package_tool = "/usr/bin/apt-get";
    std::filesystem::path package_query = "/usr/bin/dpkg-query";
    // How long the package tool waits for dpkg's lock, held by another
    // package tool (background updates after login, say), before it fails.
    std::chrono::seconds package_lock_wait{120};
    // Held by the root side while it installs, whoever else is ended; any
    // user may glance at it (mode 0644).
    std::filesystem::path install_lock = "/run/vantrel-desktop-update.lock";
};

// dpkg's record of the application's package: prints "<state> <version>"
// ("installed 0.1.0~build.7+569be990e358"), nothing when it is unknown.
platform::ProgramCall installed_package_query(const DebianHandOff& hand_off);

// The version in the query's output when the state is "installed"; empty
// otherwise. Allocates nothing (the waiting process reads it).
std::string_view installed_version(std::string_view query_output);

// The authorisation program running the root side of the install on
// `package_file`, named with the version and SHA-256 that were checked (what
// the user authorises; see privileged_install.h).
platform::ProgramCall debian_install_call(const DebianHandOff& hand_off, std::string_view version,
                                          std::string_view sha256, const std::filesystem::path& package_file);

// The package tool on `package_file`, as the root side runs it: only upgrades
// the installed package (never installs another, never removes one), keeps
// configuration files the user changed, asks nothing, and waits up to the
// hand-off's package_lock_wait for dpkg's lock.
platform::ProgramCall package_tool_call(const DebianHandOff& hand_off, const std::filesystem::path& package_file);

}  // namespace vantrel::updates
