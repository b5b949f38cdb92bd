#pragma once
// Release artefacts: what a downloaded file is, by its first bytes, and the
// unpacking of a ZIP archive whose entry names and sizes come from outside.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vantrel::updates {

enum class ArtefactKind {
    windows_executable,  // "MZ"
    msi_package,         // compound file D0 CF 11 E0 A1 B1 1A E1
    zip_archive,         // "PK" and 03 04, 05 06 or 07 08
    debian_package,      // "!<arch>\n" whose first member is "debian-binary"
};

inline constexpr const char* invalid_format_message = "invalid updater binary format";
inline constexpr const char* no_installer_in_archive_message = "binary for the current target not found in the archive";

std::optional<ArtefactKind> recognise_artefact(std::string_view bytes);

// The file name an installer of this kind is given ("update.exe", ...).
std::string_view installer_file_name(ArtefactKind kind);

// A ZIP entry name that can be written inside the folder it is unpacked into:
// relative, "/"-separated, no "." or ".." or empty component, no "\" (a
// separator on Windows), no ":" (drive letters, alternate streams), no control
// characters. A trailing "/" marks a folder.
platform::Status check_entry_name(std::string_view name);

// Unpacking limits: far above any release, low enough that a hostile archive
// cannot fill the disk.
inline constexpr std::size_t unpacked_size_limit = std::size_t{1} << 31;  // 2 GiB in total
inline constexpr std::size_t entry_count_limit = 10000;

// Unpacks the whole archive into `folder` (which must exist and be empty) and
// returns its files in archive order. Fails, having written nothing outside
// `folder`, on an unsafe name, a symbolic link entry, a total beyond `size_limit`,
// or an archive libarchive cannot read; gives up between two pieces it writes once
// `stop` is requested.
platform::Result<std::vector<std::filesystem::path>> unpack_zip(std::string_view archive,
                                                                const std::filesystem::path& folder,
                                                                std::size_t size_limit = unpacked_size_limit,
                                                                std::stop_token stop = {});

inline constexpr const char* unpacking_abandoned_message =
    "the unpacking was abandoned because the application is closing";

// The first of `files` whose name ends in one of `suffixes` (ASCII case ignored).
std::optional<std::filesystem::path> first_file_ending_in(const std::vector<std::filesystem::path>& files,
                                                          const std::vector<std::string_view>& suffixes);

}  // namespace vantrel::updates
