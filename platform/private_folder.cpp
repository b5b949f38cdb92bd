/*
 * Keeps temporary files in a folder of their own, which lasts as long as the PrivateFolder that
 * owns it and is then removed with its contents. write_new_file works on its own with any path and
 * creates the file rather than replacing one.
 */
#include "platform/private_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace vantrel::platform {

namespace {

// Reads errno, so it must run before another call can change it.
std::string system_description(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Result<PrivateFolder> PrivateFolder::create(std::string_view name_prefix) {
    std::error_code error;
    auto base = std::filesystem::temp_directory_path(error);
    if (error) return fail("no temporary folder: " + error.message());
    std::string pattern = (base / (std::string(name_prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place and makes the folder with mode 0700, so pattern then
    // holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) return fail(system_description("cannot create " + pattern));
    return PrivateFolder(std::filesystem::path(pattern));
}

// An emptied path keeps the moved-from object from deleting the folder.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

PrivateFolder::~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Status write_new_file(const std::filesystem::path& file, std::string_view bytes) {
    const int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return fail(system_description("cannot create " + file.string()));
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // Built before close, which may change errno. The partly written file stays behind.
            auto failure = fail(system_description("cannot write " + file.string()));
            close(descriptor);
            return failure;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (close(descriptor) != 0) return fail(system_description("cannot write " + file.string()));
    return {};
}

}  // namespace vantrel::platform
