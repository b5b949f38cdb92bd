#pragma once
// Process start-up: the application assembled in its fixed order, its context
// built from the compiled configuration, then built and run.
//
// Tests and benchmarks take the same builder and add their own set-up hooks or
// services before handing it to run_desktop.
#include "platform/application.h"

namespace vantrel::shell {

inline constexpr int failed_start_status = 101;

// Services, set-up hook and commands of the desktop application, in registration order.
platform::ApplicationBuilder assemble_application();

// Builds the context and the application and runs it; returns the process's exit
// status. A failed start writes "Vantrel Desktop failed to start: <why>" (or the
// context-failure line) to stderr and returns 101.
int run_desktop(platform::ApplicationBuilder builder);

}  // namespace vantrel::shell
