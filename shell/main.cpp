// Vantrel Desktop: opens the window on the embedded interface, or, built with
// VANTREL_DEV_SERVER=ON (./scripts/dev), on the interface's development server.
// Takes one argument of its own, --automation (see shell/launch_options.h).
#include "shell/launch_options.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
#ifdef VANTREL_DEV_SERVER
    constexpr auto source = vantrel::shell::InterfaceSource::development_server;
#else
    constexpr auto source = vantrel::shell::InterfaceSource::embedded;
#endif
    auto updater = vantrel::shell::this_build_updater_environment();
    const auto note = vantrel::updates::installed_update_note(updater);
    return vantrel::shell::run_desktop(vantrel::shell::assemble_application(std::move(updater)), source,
                                       vantrel::shell::read_launch_options(argc, argv), note);
}
