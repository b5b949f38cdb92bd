#pragma once
// The waiting program of the Linux install (vantrel-update-waiter, in the
// application's resource folder). The application starts it and ends; being
// a program of its own, it holds none of the application's memory and none of
// its descriptors but the standard streams. It:
//  1. takes the per-user hand-off lock (another start of the application then
//     checks for no update) or, when another waiter holds it or the root side
//     holds the install lock, reports that and ends;
//  2. starts the authorisation program running the root side
//     (privileged_install.h), which installs the checked package with the
//     package tool, and reports to the application that the install runs (or
//     why it does not);
//  3. once it has ended, asks dpkg which version is installed and removes the
//     package's private folder;
//  4. waits until the application has ended and becomes the application
//     again, with hand_off_failure_variable set to why the install did not
//     happen when it did not, else hand_off_installed_variable to the
//     version. Standard error is the first run's throughout, so that run's
//     line reaches the terminal or journal the first one had.
// It ignores SIGPIPE and SIGHUP: the application may end at any moment. Asked
// to stop (SIGTERM, SIGINT) it waits for nothing more: it removes the
// package's folder and becomes the application again at once, which says that
// the install was not awaited.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"
#include "updates/debian_package.h"

namespace vantrel::updates {

// The environment variables the application reads of its own, set only by the
// waiting program when it starts the application again: why the install did
// not happen, or the version it installed.
inline constexpr const char* hand_off_failure_variable = "VANTREL_UPDATE_FAILED";
inline constexpr const char* hand_off_installed_variable = "VANTREL_UPDATE_INSTALLED";

// The waiting program's file name, and its lock's name (platform::user_lock_file).
inline constexpr const char* waiter_program_name = "vantrel-update-waiter";
inline constexpr const char* hand_off_lock_name = "vantrel-desktop-update";

// Why a start of the application checks for no update: a waiter holds the lock.
inline constexpr const char* hand_off_running_message = "an update of the application is being installed";

// What the waiting program is told, on its command line.
struct WaitingHandOff {
    int caller = 0;                      // the application's process id
    std::string version;                 // the package's own
    std::string package_sha256;          // of the package as checked
    std::filesystem::path package_file;  // alone in its private folder, removed with it
    DebianHandOff hand_off;
    std::filesystem::path lock_file;  // empty: no lock could be named
    platform::ProgramCall relaunch;
};

std::vector<std::string> waiter_arguments(const WaitingHandOff& hand_off);
platform::Result<WaitingHandOff> read_waiter_arguments(std::span<const char* const> arguments);

// How the authorisation program ended (its own 126 when the prompt was
// dismissed, 127 when no authorisation could be had, else the package tool's
// status), what the two wrote to their error stream, and dpkg's record after it.
struct InstallEnd {
    int wait_status = 0;  // -1 when it could not be awaited
    std::string_view tool_errors;
    std::string_view installed_record;  // installed_package_query's output
};

// std::nullopt when dpkg lists the package's version (or a later one) as
// installed after a successful run, else why the update was not installed.
std::optional<std::string> why_not_installed(const InstallEnd& end, std::string_view version,
                                             std::chrono::seconds lock_wait);

// The waiting program's run; returns its exit status only when it could not
// become the application again.
int run_hand_off_waiter(std::span<const char* const> arguments);

}  // namespace vantrel::updates
