// The desktop application exactly as it is assembled, with the updater
// pointed at a test feed: its endpoint and key in the configuration, the
// feed's authority trusted, marked as the Debian package's executable, and the
// hand-off's programs replaced by recorders (the build's own waiting program
// does the hand-off). For the update tests only; the
// product reads no arguments.
//
//   update_test_app <endpoint> <pubkey base64> <ca file> <authorisation program> <package query> <relaunch program>
#include <iostream>

#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "shell/permissions.h"
#include "shell/startup.h"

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

    auto context = shell::build_desktop_context(
        configuration, shell::embedded_interface(), [](std::string_view key, const platform::Caller& caller) {
            return shell::is_command_allowed(shell::page_permissions(), key, caller);
        });
    if (!context) return 101;
    auto application = shell::assemble_application(environment).build(std::move(context->platform));
    if (!application) return 101;
    auto status = (*application)->run();
    return status ? *status : 101;
}
