#pragma once
// The page command `engine_connect`: runs engine_connect as a task on the
// application's executor, with the real discovery reader, probe, launcher
// (the calling application's resource folder and version) and pauses, and
// answers the page once: the record as a JSON object, or the message as a
// JSON string. A caller whose page is not of the asset origin is refused with
// remote_caller_message and nothing is run.
#include <string_view>

#include "platform/commands.h"

namespace vantrel::engine {

inline constexpr std::string_view remote_caller_message = "Command engine_connect is not available to remote pages";

platform::CommandHandler engine_connect_command();

}  // namespace vantrel::engine
