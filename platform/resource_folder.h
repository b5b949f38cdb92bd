#pragma once
// The application's resource folder: the folder that holds the running
// executable (it holds desktop-runtime/ beside the binary).
#include <filesystem>

#include "platform/result.h"

namespace vantrel::platform {

Result<std::filesystem::path> resource_folder();

}  // namespace vantrel::platform
