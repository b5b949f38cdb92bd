/*
 * Finds the running executable's folder through the /proc/self/exe link, so neither the current
 * folder nor argv[0] matters.
 */
#include "platform/resource_folder.h"

#include <system_error>

namespace vantrel::platform {

Result<std::filesystem::path> resource_folder() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot find the executable's folder: " + error.message());
    return executable.parent_path();
}

}  // namespace vantrel::platform
