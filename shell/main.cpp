// Vantrel Desktop: opens the window on the embedded interface, or, built with
// VANTREL_DEV_SERVER=ON (./scripts/dev), on the interface's development server.
// Takes --automation, --version and --help (see shell/launch_options.h); the
// last two print and end without a display.
#include <iostream>

#include "shell/configuration.h"
#include "shell/launch_options.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
#ifdef VANTREL_DEV_SERVER
    constexpr auto source = vantrel::shell::InterfaceSource::development_server;
#else
    constexpr auto source = vantrel::shell::InterfaceSource::embedded;
#endif
    using vantrel::shell::LaunchRequest;
    const auto options = vantrel::shell::read_launch_options(argc, argv);
    const auto& identity = vantrel::shell::compiled_configuration().identity;
    if (options.request == LaunchRequest::version) {
        std::cout << vantrel::shell::version_text(identity) << std::flush;
        return std::cout ? 0 : 1;
    }
    if (options.request == LaunchRequest::help) {
        std::cout << vantrel::shell::help_text(identity) << std::flush;
        return std::cout ? 0 : 1;
    }
    auto updater = vantrel::shell::this_build_updater_environment();
    const auto note = vantrel::updates::installed_update_note(updater);
    return vantrel::shell::run_desktop(vantrel::shell::assemble_application(std::move(updater)), source, options, note);
}
