#pragma once
// The start-up update check as the application runs it: the sequence of
// check.h over real HTTP and the Linux installer hand-off, its one failure
// line on the error stream, and the end of the process once an installer runs.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/app_handle.h"
#include "updates/debian_package.h"
#include "updates/settings.h"

namespace vantrel::updates {

// What the check needs beyond the configuration: this build, the trust it
// adds for a demonstration feed, and the programs of the hand-off.
struct UpdaterEnvironment {
    BuildTarget target;
    std::optional<std::filesystem::path> extra_ca_file;  // a demonstration build's feed CA; none when shipped
    DebianHandOff hand_off;
    std::filesystem::path application;  // started again once an install has ended
    std::filesystem::path waiter;       // the hand-off's waiting program (linux_hand_off.h)
    // When this run is the restart after an install (see linux_hand_off.h):
    // why the install did not happen, or the version it installed.
    std::optional<std::string> hand_off_failure;
    std::optional<std::string> hand_off_installed;
};

// This executable, marked as packaged as `package_kind` ("deb"; empty when
// unmarked), the waiting program and the root side beside it in the resource
// folder, with the compiled extra CA and the hand-off's outcome variables,
// taken out of the process's environment so that nothing this run starts
// inherits them. Call it before any thread is started.
UpdaterEnvironment updater_environment_for(std::string_view package_kind);

// A run started again after a failed install writes its failure line with
// this, first, before it opens a display or hands over to another window of
// the session, so that the line reaches the user whatever happens next.
void report_hand_off_failure(const UpdaterEnvironment& environment);

// What a run started again after an install says when it does not show the
// new version's window: "Desktop update installed: vantrel-desktop <version>
// starts at the next launch" (the caller says why not, for instance a window of
// the earlier version still open); empty for any other run.
std::string installed_update_note(const UpdaterEnvironment& environment);

// Runs the check with the "updater" settings and the version of the
// application's configuration; the hand-off gets the user's environment.
// A failure writes "Desktop update check failed: <why>" to stderr and returns;
// no update returns quietly; a started installer ends the process with status 0
// at once. A run started again after a failed install (which has written its
// line already, report_hand_off_failure) checks nothing: the release it failed
// to install is not offered again until the next start. While a waiting program of this user's holds the
// hand-off lock or the root side holds the install lock (a prompt or an
// install under way) it checks nothing either and
// writes "Desktop update check skipped: <hand_off_running_message>". Every step ends when `stop` is requested, no
// installer is started after it, and a check cut short that way reports nothing.
void run_startup_update_check(const platform::AppHandle& app, const UpdaterEnvironment& environment,
                              std::stop_token stop);

}  // namespace vantrel::updates
