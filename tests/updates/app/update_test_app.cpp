// The desktop application exactly as it is assembled, with the updater
// pointed at a test feed: its endpoint and key in the configuration, the
// feed's authority trusted, marked as the Debian package's executable, and the
// hand-off's programs replaced by recorders (the build's own waiting program
// does the hand-off), one instance per session as the application is. For the
// update tests only; the product reads no arguments.
//
//   update_test_app <endpoint> <pubkey base64> <ca file> <authorisation program> <package query> <relaunch program>
#include <iostream>

#include "shell/configuration.h"
#include "shell/startup.h"
#include "updates/startup_check.h"

int main(int argc, char** argv) {
    using namespace vantrel;
    if (argc != 7) {
        std::cerr << "usage: update_test_app <endpoint> <pubkey> <ca file> <authorisation program> <package query> "
                     "<relaunch program>\n";
        return 2;
    }
    auto configuration = shell::compiled_configuration();
    configuration.service_settings["updater"]["endpoints"] = {argv[1]};
    configuration.service_settings["updater"]["pubkey"] = argv[2];

    auto environment = shell::this_build_updater_environment();
    environment.extra_ca_file = argv[3];
    environment.target.package_kind = "deb";
    environment.hand_off.authorisation_program = argv[4];
    environment.hand_off.package_query = argv[5];
    environment.application = argv[6];
    environment.waiter = VANTREL_UPDATE_WAITER;
    environment.hand_off.privileged_installer = VANTREL_UPDATE_INSTALLER;

    auto note = updates::installed_update_note(environment);
    return shell::run_desktop(shell::assemble_application(std::move(environment)), shell::InterfaceSource::embedded, {},
                              note, configuration);
}
