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
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

// $<variable> when it is an absolute path (relative values are invalid by the
// XDG rules and are ignored), else `below_home` in the home folder.
Result<std::filesystem::path> xdg_folder(const char* variable, const std::filesystem::path& below_home) {
    if (const char* value = std::getenv(variable); value && *value) {
        std::filesystem::path folder(value);
        if (folder.is_absolute()) return folder;
    }
    auto home = home_folder();
    if (home.empty()) return fail(std::string("neither ") + variable + " nor a home folder is known");
    return home / below_home;
}

}  // namespace

Result<std::filesystem::path> local_app_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> local_cache_folder() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

}  // namespace vantrel::platform
