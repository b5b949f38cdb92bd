#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel::platform {

namespace {

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> local_app_data_folder() {
    // Relative values are invalid by the XDG rules and are ignored.
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home) {
        std::filesystem::path folder(data_home);
        if (folder.is_absolute()) return folder;
    }
    auto home = home_folder();
    if (home.empty()) return fail("neither XDG_DATA_HOME nor a home folder is known");
    return home / ".local" / "share";
}

}  // namespace vantrel::platform
