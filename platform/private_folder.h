#pragma once
// A new folder under the system's temporary folder that only the user can
// enter (mode 0700, made atomically by mkdtemp): a file placed in it cannot be
// swapped by another local user before a program of ours runs it.
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace vantrel::platform {

class PrivateFolder {
public:
    // `name_prefix` starts the folder's name; random characters follow.
    static Result<PrivateFolder> create(std::string_view name_prefix);
    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    PrivateFolder(const PrivateFolder&) = delete;
    ~PrivateFolder();  // removes the folder and its contents unless kept

    const std::filesystem::path& path() const { return path_; }
    // Leaves the folder in place, for a program that reads it after we end.
    void keep() { path_.clear(); }

private:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Writes `bytes` to a new file (it must not exist; mode 0600), or the file
// system's description of why it could not.
Status write_new_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vantrel::platform
