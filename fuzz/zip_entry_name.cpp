// The ZIP entry name check on any name: a name it accepts is relative, has no
// "." or ".." component and nothing a file system reads as a separator, drive
// or stream, so joined to a folder it stays inside that folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "updates/artefact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    if (!vantrel::updates::check_entry_name(name).ok()) return 0;

    if (name.find_first_of("\\:") != std::string_view::npos) __builtin_trap();
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
    }
    const std::filesystem::path folder = "/unpacked";
    const std::filesystem::path joined = folder / std::filesystem::path(name);
    if (joined.lexically_normal() != joined) __builtin_trap();  // no ".", "..", "//" to fold away
    const auto relative = joined.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") __builtin_trap();
    return 0;
}
