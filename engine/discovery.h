#pragma once
// The engine's discovery file: where it is, and the strict reading of it.
//
// The file is <local app-data>/Vantrel/engine.json, a JSON object whose
// members `address`, `buildType` and `token` must each appear exactly once as
// strings; other members are skipped whatever they hold, and only white space
// may follow the object. Nothing about the values is checked here: whether
// the engine is acceptable is the connect command's decision.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantrel::engine {

struct EngineConnection {
    std::string address;     // the engine's base URL
    std::string build_type;  // "production" or "development"
    std::string token;       // bearer token for every request
    bool operator==(const EngineConnection&) const = default;
};

// The record in `bytes`, or "Vantrel Engine discovery is invalid: <fault> at
// line L column C" (a missing or repeated member is named in the fault).
platform::Result<EngineConnection> parse_discovery(std::string_view bytes);

// <app-data folder>/Vantrel/engine.json, with "." as the folder when it is unknown.
std::filesystem::path discovery_file_path(const platform::Result<std::filesystem::path>& app_data_folder);

// The largest discovery file read. The record is a few hundred bytes; a file
// beyond this is refused unread, so a huge or endless file costs no memory.
inline constexpr std::size_t discovery_size_limit = 1 << 20;

// Reads the current user's discovery file whole and parses it; "Could not read
// <path>: <system's reason>" when it cannot be read, "Could not read <path>:
// not a regular file" for a FIFO, device or socket in its place (opened
// without waiting for a writer), "Vantrel Engine discovery is invalid: the
// file is larger than <limit> bytes" beyond discovery_size_limit. Never
// blocks, creates, locks or changes the file.
platform::Result<EngineConnection> read_discovery_file();

}  // namespace vantrel::engine
