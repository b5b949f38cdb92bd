#include "shell/startup.h"

#include <iostream>

#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"

namespace vantrel::shell {
namespace {

int failed_start(const std::string& why) {
    std::cerr << "Vantrel Desktop failed to start: " << why << std::endl;
    return failed_start_status;
}

}  // namespace

platform::ApplicationBuilder assemble_application() {
    platform::ApplicationBuilder builder;
    return builder;
}

int run_desktop(platform::ApplicationBuilder builder) {
    // Until the page permission table is wired in, no service command is granted.
    auto context = build_desktop_context(compiled_configuration(), embedded_interface(),
                                         [](std::string_view, const platform::Caller&) { return false; });
    if (!context) {
        std::cerr << "Vantrel Desktop: the generated application context failed during its creation: "
                  << context.error() << std::endl;
        return failed_start_status;
    }
    auto application = std::move(builder).build(std::move(context->platform));
    if (!application) return failed_start(application.error());
    auto status = (*application)->run();
    if (!status) return failed_start(status.error());
    return *status;
}

}  // namespace vantrel::shell
