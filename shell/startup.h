#pragma once
// Process start-up: the application assembled in its fixed order, its context
// built from the compiled configuration, then built and run.
//
// Tests and benchmarks take the same builder and add their own set-up hooks or
// services before handing it to run_desktop.
#include "platform/window/application.h"
#include "shell/app_context.h"
#include "shell/configuration.h"
#include "shell/launch_options.h"
#include "updates/startup_check.h"

namespace vantrel::shell {

inline constexpr int failed_start_status = 101;

// The updater's view of this build: the compiled package kind and extra CA,
// and this executable.
updates::UpdaterEnvironment this_build_updater_environment();

// Services, set-up hooks and commands of the desktop application, in registration
// order: the URL opener, the updater (no page commands), the set-up hook that
// starts the update check on a thread of its own, the one that starts looking
// for the engine (never launching it) on another, and engine_connect, whose
// first call takes that answer when it is still current. Tests
// give the updater another environment (their feed's CA and recorded hand-off).
platform::ApplicationBuilder assemble_application(
    updates::UpdaterEnvironment updater = this_build_updater_environment());

// Set by the development loop for the application it starts. A build of the
// embedded interface refuses to start with it rather than show something else
// than what it was asked for.
inline constexpr const char* dev_server_variable = "VANTREL_DEV_SERVER_URL";

// Builds the context and the application and runs it, one instance per session
// (a launch while another runs in the session presents that one's window and
// returns 0); returns the process's exit status. A failed start writes "Vantrel
// Desktop failed to start: <why>" (or the context-failure line) to stderr and
// returns 101; so does a build of the embedded interface started with
// VANTREL_DEV_SERVER_URL set. With `launch.automation` WebDriver may drive the
// window, which then runs on its own, outside the session's one instance. A
// launch that hands over or cannot start also writes `installed_note` when
// there is one (updates::installed_update_note), so that a run started again
// after an install always says it. Tests give their own configuration.
int run_desktop(platform::ApplicationBuilder builder, InterfaceSource source = InterfaceSource::embedded,
                LaunchOptions launch = {}, const std::string& installed_note = {},
                const Configuration& configuration = compiled_configuration());

}  // namespace vantrel::shell
