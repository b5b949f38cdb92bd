#pragma once
// The window service's plain queries ("window"): title, scale factor, inner
// size (physical pixels) and the is_* state queries of the main window. The
// window exists only once the event loop is ready, so the service comes with
// a set-up hook that hands it over; before that, and for the commands not
// provided here, the page gets a refusal message.
#include "platform/commands.h"
#include "platform/window/application.h"

namespace vantrel::shell {

struct WindowService {
    platform::Service service;
    platform::SetupHook attach;  // install as a set-up hook
};

WindowService window_service();

}  // namespace vantrel::shell
