#pragma once
// Handing things to the desktop: URLs to their default handler, files to the
// file manager.
#include <filesystem>
#include <functional>
#include <string>

#include <gio/gio.h>

#include "platform/process.h"
#include "platform/result.h"

namespace vantrel::platform {

// Makes a launch context of the display the application's window is on (the
// window layer's): the program started gets startup notification and an
// activation token of its own, so that its window may come to the front.
// UI thread only; null when there is none.
using DisplayLaunchContext = GAppLaunchContext* (*)();

// Opens `url` with the desktop's default handler for its scheme (the system
// browser for web links), a program started for it getting `environment`.
// Returns once handed over, or why it could not be.
Status open_with_default_handler(const std::string& url, const Environment& environment);

// The same for a caller off the UI thread that has a display: the handler is
// found here, then started on the UI thread with the display's launch context
// (`environment` still decides its environment). `done` gets the outcome on
// the UI thread, or here when no handler was found; it is dropped unrun when
// the UI thread's loop has ended first.
void open_with_default_handler(const std::string& url, const Environment& environment, DisplayLaunchContext display,
                               std::function<void(Status)> done);

// Shows `path` selected in the file manager; where no file manager offers
// that, opens the folder that holds it (with `environment`, as above).
Status reveal_in_file_manager(const std::filesystem::path& path, const Environment& environment);

}  // namespace vantrel::platform
