#pragma once
// The root side of the Linux install: vantrel-update-installer, beside the
// waiting program, which the authorisation program runs as root once the user
// has agreed (the package's polkit action names it, and its prompt shows the
// command line). The application checked the package's signature and control
// data as the user; this program installs exactly those bytes. It is given
// the package's version and SHA-256 on its command line, so both are part of
// what the user authorises; it reads the file without following a symbolic
// link, copies it into a new folder only root can enter, and runs the package
// tool on that copy only when the copy's SHA-256 is the one given and its
// control data names this package at the given version. While it runs it
// holds the system-wide install lock, which no process of the user's can end.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updates/debian_package.h"

namespace vantrel::updates {

inline constexpr const char* privileged_installer_name = "vantrel-update-installer";

// Its exit status when it refuses the package; otherwise it ends as the
// package tool did (a signal included).
inline constexpr int package_refused_status = 3;

// Why a package is not installed while another install holds the install lock.
inline constexpr const char* install_running_message = "another update of the application is being installed";

// The SHA-256 of `bytes` in lowercase hexadecimal.
std::string package_sha256(std::string_view bytes);

// The refusal the program wrote among the lines of the programs it ran, if any.
std::optional<std::string_view> install_refusal(std::string_view errors);

// The program's run, `arguments` being "<version> <SHA-256> <package file>"
// (debian_install_call), with the package tool, its lock wait and the install
// lock of `tools`.
int run_privileged_install(std::span<const char* const> arguments, const DebianHandOff& tools);

}  // namespace vantrel::updates
