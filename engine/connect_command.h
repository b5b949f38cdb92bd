#pragma once
// The page command `engine_connect`: runs engine_connect on a thread of the
// application's executor of its own (Executor::spawn), with the real discovery
// reader, probe, launcher (the calling application's resource folder, version
// and the user's environment) and pauses, and answers the page once: the
// record as a JSON object, or the message as a JSON string. Probes and pauses
// end when the application closes. A caller whose page is not of the asset
// origin is refused with remote_caller_message and nothing is run.
//
// Each handler made here remembers the engine process it started: while that
// process runs, a new call waits for it instead of starting another one.
#include <string_view>

#include "platform/commands.h"

namespace vantrel::engine {

inline constexpr std::string_view remote_caller_message = "Command engine_connect is not available to remote pages";

platform::CommandHandler engine_connect_command();

}  // namespace vantrel::engine
