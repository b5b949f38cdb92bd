// Vantrel Desktop: opens the window on the embedded interface, or, built with
// VANTREL_DEV_SERVER=ON (./scripts/dev), on the interface's development server.
// Takes no arguments.
#include "shell/startup.h"

int main() {
#ifdef VANTREL_DEV_SERVER
    constexpr auto source = vantrel::shell::InterfaceSource::development_server;
#else
    constexpr auto source = vantrel::shell::InterfaceSource::embedded;
#endif
    return vantrel::shell::run_desktop(vantrel::shell::assemble_application(), source);
}
