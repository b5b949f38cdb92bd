#pragma once
// Handing things to the desktop: URLs to their default handler, files to the
// file manager.
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/result.h"

namespace vantrel::platform {

// Opens `url` with the desktop's default handler for its scheme (the system
// browser for web links), a program started for it getting `environment`.
// Returns once handed over, or why it could not be.
Status open_with_default_handler(const std::string& url, const Environment& environment);

// Shows `path` selected in the file manager; where no file manager offers
// that, opens the folder that holds it (with `environment`, as above).
Status reveal_in_file_manager(const std::filesystem::path& path, const Environment& environment);

}  // namespace vantrel::platform
