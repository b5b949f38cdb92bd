#pragma once
// Per-user folders the system defines.
#include <filesystem>

#include "platform/result.h"

namespace vantrel::platform {

// The user's local application-data folder: $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share (home from $HOME, else the password
// database). A failure when neither can be had.
Result<std::filesystem::path> local_app_data_folder();

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else
// ~/.cache (home found as above). A failure when neither can be had.
Result<std::filesystem::path> local_cache_folder();

}  // namespace vantrel::platform
