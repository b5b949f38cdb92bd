// The root side of the install (updates/privileged_install.h) as the hand-off
// tests run it, without root: the package tool, its lock wait and the install
// lock are the ones the test names in the environment.
#include <cstdlib>
#include <span>

#include "updates/privileged_install.h"

int main(int argc, char** argv) {
    vantrel::updates::DebianHandOff tools;
    tools.package_tool = std::getenv("VANTREL_TEST_PACKAGE_TOOL");
    tools.install_lock = std::getenv("VANTREL_TEST_INSTALL_LOCK");
    if (const char* wait = std::getenv("VANTREL_TEST_LOCK_WAIT"))
        tools.package_lock_wait = std::chrono::seconds(std::atol(wait));
    return vantrel::updates::run_privileged_install(
        std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)), tools);
}
