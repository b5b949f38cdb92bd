#pragma once
// The page command `engine_connect`: runs engine_connect as a task on the
// application's executor, with the real discovery reader, probe, launcher
// (the calling application's resource folder and version) and pauses, and
// answers the page once: the record as a JSON object, or the message as a
// JSON string.
#include "platform/commands.h"

namespace vantrel::engine {

platform::CommandHandler engine_connect_command();

}  // namespace vantrel::engine
