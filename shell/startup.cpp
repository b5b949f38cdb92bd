#include "shell/startup.h"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "engine/connect_command.h"
#include "platform/process.h"
#include "shell/app_context.h"
#include "shell/app_service.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "shell/deployment.h"
#include "shell/opener_service.h"
#include "shell/permissions.h"
#include "shell/window_service.h"

namespace vantrel::shell {
namespace {

int failed_start(const std::string& why) {
    std::cerr << "Vantrel Desktop failed to start: " << why << std::endl;
    return failed_start_status;
}

}  // namespace

updates::UpdaterEnvironment this_build_updater_environment() {
    return updates::updater_environment_for(deployment::package_kind);
}

platform::ApplicationBuilder assemble_application(updates::UpdaterEnvironment updater) {
    updates::report_hand_off_failure(updater);
    platform::ApplicationBuilder builder;
    builder.service(opener_service(page_permissions()));
    // The page can neither start, watch nor install an update: no commands.
    builder.service(platform::Service{"updater", "", {}});
    builder.setup([updater = std::move(updater)](platform::Application& app) -> platform::Status {
        // A thread of its own, not a worker: a server may keep the check waiting
        // for the whole run. Nothing waits for it; closing the window stops it.
        app.executor().spawn([handle = app.handle(), updater](std::stop_token stop) {
            updates::run_startup_update_check(handle, updater, stop);
        });
        return {};
    });
    // The engine is looked for (never launched) while WebKit starts and loads
    // the page, so that the page's first engine_connect finds the answer ready.
    auto early_engine = std::make_shared<engine::EarlyEngineCheck>();
    builder.setup([early_engine](platform::Application& app) -> platform::Status {
        engine::start_early_engine_check(app.handle(), *early_engine);
        return {};
    });
    builder.command("engine_connect", engine::engine_connect_command(early_engine));
    // The start page's first engine_connect goes out as its document starts.
    builder.service(platform::Service{"engine", std::string(engine::early_connect_script), {}});
    // The window shell's own services, after the application's.
    auto window = window_service();
    builder.service(app_service()).service(std::move(window.service)).setup(std::move(window.attach));
    return builder;
}

int run_desktop(platform::ApplicationBuilder builder, InterfaceSource source, LaunchOptions launch,
                const std::string& installed_note, const Configuration& configuration) {
    if (source == InterfaceSource::embedded && std::getenv(dev_server_variable) != nullptr) {
        return failed_start(std::string("this build shows only its embedded interface and never loads a "
                                        "development server (") +
                            dev_server_variable + " is set); ./scripts/dev builds one that does");
    }
    auto context = build_desktop_context(
        configuration, embedded_interface(),
        [](std::string_view key, const platform::Caller& caller) {
            return is_command_allowed(page_permissions(), key, caller);
        },
        source);
    if (!context) {
        std::cerr << "Vantrel Desktop: the generated application context failed during its creation: "
                  << context.error() << std::endl;
        return failed_start_status;
    }
    if (launch.automation) {
        // The driver that started this launch is its only user: when it ends,
        // however it ends, so does the launch.
        if (auto tied = platform::end_with_parent(); !tied) {
            std::cerr << "Vantrel Desktop does not end with its driver: " << tied.error() << std::endl;
        }
        const auto& version = context->version;
        context.value().platform.config.window.automation =
            platform::AutomationIdentity{context->platform.config.name, version.major, version.minor, version.patch};
    }
    // A second launch in the session brings the running window forward and ends.
    // A launch for automation is a test's own window: it neither hands over to
    // a running instance nor claims the session's one.
    if (!launch.automation) builder.one_instance_per_session();
    auto application = std::move(builder).build(std::move(context->platform));
    if (!application) {
        const int status = failed_start(application.error());
        if (!installed_note.empty()) std::cerr << installed_note << std::endl;
        return status;
    }
    auto status = (*application)->run();
    if (!status) return failed_start(status.error());
    // Whoever started this launch from a terminal learns where it went (a
    // window that is not raised, as without a launch token on Wayland, says nothing).
    if ((*application)->handed_over()) {
        std::cerr << (*application)->config().name << " is already running: its window was asked to come forward"
                  << std::endl;
        if (!installed_note.empty())
            std::cerr << installed_note << ", once the window already open has been closed" << std::endl;
    }
    return *status;
}

}  // namespace vantrel::shell
