#pragma once
// The launch token a desktop gives the program it starts, so that the
// program's window may take the focus: DESKTOP_STARTUP_ID (X11 startup
// notification, and what GTK 3 reads) or XDG_ACTIVATION_TOKEN (Wayland's
// activation, what current launchers and terminals set). A token is good for
// one activation: the launch that got it uses it, and programs it starts in
// turn must not present it again.
#include <string>

#include "platform/process.h"

namespace vantrel::platform {

// The token of this launch: DESKTOP_STARTUP_ID when set and not empty, else
// XDG_ACTIVATION_TOKEN when set and not empty, else "".
std::string launch_token(const Environment& environment);

// `environment` without either variable.
Environment without_launch_tokens(Environment environment);

// Gives `token` to GTK's default display (X11 or Wayland), whose windows then
// present it. GTK 3 itself takes only DESKTOP_STARTUP_ID, and as its library
// is loaded, before any code of ours can set it.
void hand_launch_token_to_display(const std::string& token);

}  // namespace vantrel::platform
