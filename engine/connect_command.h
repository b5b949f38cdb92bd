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
//
// start_early_engine_check checks the discovered engine (the discovery file
// and the probe, never a launch) on a thread of the application's executor,
// as the application starts; the first call of a handler made with the same
// EarlyEngineCheck takes that answer, waiting for it if it is still under way
// (engine/connect.h says when it is used).
#include <memory>
#include <string_view>

#include "engine/early_check.h"
#include "platform/app_handle.h"
#include "platform/commands.h"

namespace vantrel::engine {

inline constexpr std::string_view remote_caller_message = "Command engine_connect is not available to remote pages";

// A page script for the app's own pages, run as each document starts (a
// service's init script). The start page ("/") asks for the engine before
// anything else, so there it sends engine_connect at once, while the page's
// own code is still loading, and then the engine's setup.status as soon as the
// answer is back. window.__vantrelEarlyEngineStart() hands both out once, as
// { connect, setupStatus } (the answer and the fetch's response), then returns
// undefined. Elsewhere it does nothing.
extern const std::string_view early_connect_script;

platform::CommandHandler engine_connect_command(std::shared_ptr<EarlyEngineCheck> early = nullptr);

void start_early_engine_check(const platform::AppHandle& app, EarlyEngineCheck& early);

}  // namespace vantrel::engine
