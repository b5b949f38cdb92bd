/*
 * Collects what this executable is and what an earlier hand-off left in the environment, then runs
 * one update check with it. The check stops early after a failed install or while a lock is held.
 * Otherwise it passes check_for_update three callbacks, for fetching, for asking whether this copy
 * may install, and for installing, and turns the outcome into silence, a skipped line, a failure
 * line or the end of the process.
 */
#include "updates/startup_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/hand_off.h"
#include "platform/resource_folder.h"
#include "platform/terminal_text.h"
#include "updates/build_settings.h"
#include "updates/check.h"
#include "updates/linux_install.h"
#include "updates/privileged_install.h"

namespace vantrel::updates {

UpdaterEnvironment updater_environment_for(std::string_view package_kind) {
    // Filled by position, so the order must follow the fields of UpdaterEnvironment; a field added
    // in the middle shifts the later values.
    UpdaterEnvironment environment{
        this_build_target(package_kind), std::nullopt, {}, {}, {}, std::nullopt, std::nullopt};
    if (!build_settings::extra_ca_file.empty()) environment.extra_ca_file = std::string(build_settings::extra_ca_file);
    std::error_code error;
    // Read at start-up because Linux appends " (deleted)" to this link once the running file has
    // been replaced. On failure the path stays empty and nothing is thrown.
    environment.application = std::filesystem::read_symlink("/proc/self/exe", error);
    if (auto resources = platform::resource_folder()) {
        environment.waiter = *resources / waiter_program_name;
        environment.hand_off.privileged_installer = *resources / privileged_installer_name;
    }
    // Both values are copied into strings before the variables are removed, as getenv's pointers
    // need not stay valid after that.
    if (const char* failure = std::getenv(hand_off_failure_variable)) environment.hand_off_failure = failure;
    if (const char* installed = std::getenv(hand_off_installed_variable)) environment.hand_off_installed = installed;
    unsetenv(hand_off_failure_variable);
    unsetenv(hand_off_installed_variable);
    return environment;
}

void report_hand_off_failure(const UpdaterEnvironment& environment) {
    if (environment.hand_off_failure) std::cerr << update_failure_line(*environment.hand_off_failure) << std::flush;
}

std::string installed_update_note(const UpdaterEnvironment& environment) {
    if (!environment.hand_off_installed) return {};
    // The version comes from an environment variable, so it is escaped before it can reach a
    // terminal.
    return "Desktop update installed: " + std::string(debian_package_name) + " " +
           platform::escaped_for_terminal(*environment.hand_off_installed) + " starts at the next launch";
}

void run_startup_update_check(const platform::AppHandle& app, const UpdaterEnvironment& environment,
                              std::stop_token stop) {
    const auto& config = app.config();
    const auto report = [](const std::string& why) { std::cerr << update_failure_line(why) << std::flush; };
    const auto skip = [] { std::cerr << "Desktop update check skipped: " << hand_off_running_message << std::endl; };
    if (environment.hand_off_failure) return;
    const auto lock_file = platform::user_lock_file(hand_off_lock_name);
    // An empty lock path leaves only the install lock to ask about. This is an early look: a lock
    // taken later shows up as hand_off_running_message in the outcome below.
    if ((!lock_file.empty() && platform::is_lock_held(lock_file)) ||
        platform::is_lock_held(environment.hand_off.install_lock)) {
        return skip();
    }
    auto version = versions::SemanticVersion::parse(config.version);
    if (!version) return report(version.error());
    const auto settings = config.service_settings.value("updater", nlohmann::json::object());

    // Dereferences `version`, so it has to stay after the parse check. It captures locals by
    // reference, as the steps below do, so none of them may outlive this call.
    const auto installer = [&](const versions::SemanticVersion& release) {
        return LinuxInstaller{*version,
                              release,
                              environment.target.package_kind,
                              environment.hand_off,
                              environment.waiter,
                              lock_file,
                              {environment.application, {}},
                              app.user_environment(),
                              stop};
    };
    UpdateSteps steps{
        .fetch =
            [&](const platform::HttpGet& request) {
                // The request is const, so a copy carries the extra CA; without one the field is
                // set to nullopt.
                platform::HttpGet trusted = request;
                trusted.extra_ca_file = environment.extra_ca_file;
                return platform::http_get(trusted, stop);
            },
        .install = [&](std::string_view artefact, const versions::SemanticVersion& release,
                       const UpdaterSettings&) { return install_on_linux(artefact, installer(release)); },
        .may_install = [&] { return check_installable_on_linux(installer(*version)); },
    };
    auto outcome = check_for_update({settings, *version, environment.target,
                                     "vantrel-desktop-updater/" + config.version, artefact_size_limit, stop},
                                    steps);
    // A check cut short by the application's end is dropped with it, unreported.
    if (!outcome && stop.stop_requested()) return;
    // Recognised by its text, so the hand-off must return this same constant for the run to count
    // as skipped, not failed.
    if (!outcome && outcome.error() == hand_off_running_message) return skip();
    if (!outcome) return report(outcome.error());
    if (*outcome == UpdateOutcome::installer_started) {
        // The installer replaces the application: end now, without unwinding
        // the window or the other threads.
        std::fflush(nullptr);
        // _exit skips destructors and exit handlers and does not flush stdio, hence the fflush
        // before it.
        _exit(0);
    }
}

}  // namespace vantrel::updates
