// Unpacking any archive bytes into a private temporary folder: it answers the
// files or a message, never crashes, and never writes outside the folder. Every
// file created and folder made while it runs is checked (open and mkdir are
// wrapped here), and afterwards the folder holds only regular files and folders.
// The folder is emptied after each input and removed when the process ends.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/private_folder.h"
#include "updates/artefact.h"

namespace {

namespace fs = std::filesystem;

const fs::path* watched_folder = nullptr;  // set while unpack_zip runs

bool inside(const fs::path& folder, const fs::path& path) {
    const auto relative = path.lexically_normal().lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

void check_write(const char* path, int flags) {
    if (watched_folder && (flags & (O_CREAT | O_WRONLY | O_RDWR)) && !inside(*watched_folder, path)) __builtin_trap();
}

template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

using OpenFunction = int(const char*, int, ...);

// The mode argument exists only when the flags create a file.
int checked_open(OpenFunction* next, const char* path, int flags, va_list arguments) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
    check_write(path, flags);
    return next(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    static auto* next = next_definition<OpenFunction>("open");
    va_list arguments;
    va_start(arguments, flags);
    const int descriptor = checked_open(next, path, flags, arguments);
    va_end(arguments);
    return descriptor;
}

extern "C" int open64(const char* path, int flags, ...) {
    static auto* next = next_definition<OpenFunction>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const int descriptor = checked_open(next, path, flags, arguments);
    va_end(arguments);
    return descriptor;
}

extern "C" int mkdir(const char* path, mode_t mode) {
    static auto* next = next_definition<int(const char*, mode_t)>("mkdir");
    check_write(path, O_CREAT);
    return next(path, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto root = vantrel::platform::PrivateFolder::create("vantrel-fuzz-unpack-");
    if (!root) __builtin_trap();
    static const fs::path folder = root->path() / "unpacked";
    fs::create_directory(folder);

    watched_folder = &folder;
    auto files = vantrel::updates::unpack_zip({reinterpret_cast<const char*>(data), size}, folder, 1 << 20);
    watched_folder = nullptr;

    if (files) {
        for (const auto& file : *files) {
            if (!fs::is_regular_file(fs::symlink_status(file)) || !inside(folder, file)) __builtin_trap();
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(root->path())) {
        const auto status = entry.symlink_status();
        if (!fs::is_regular_file(status) && !fs::is_directory(status)) __builtin_trap();
    }
    for (const auto& entry : fs::directory_iterator(root->path())) {
        if (entry.path() != folder) __builtin_trap();
    }
    fs::remove_all(folder);
    return 0;
}
