// vantrel-update-installer: the root side of the Linux install (see
// updates/privileged_install.h). Run by the authorisation program only.
#include <span>

#include "updates/privileged_install.h"

int main(int argc, char** argv) {
    return vantrel::updates::run_privileged_install(
        std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)), {});
}
