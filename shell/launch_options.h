#pragma once
// What a launch asks for on its command line. The application has three
// arguments of its own: --automation, and --version and --help, which print
// and end before any window or display is needed; every other argument is
// ignored.
#include <string>

#include "shell/configuration.h"

namespace vantrel::shell {

enum class LaunchRequest {
    window,   // the application itself
    version,  // --version: print the version (and the commit it was built from) and end
    help,     // --help: print what the command line takes and end
};

struct LaunchOptions {
    // The first of --version and --help given; a window without either.
    LaunchRequest request = LaunchRequest::window;
    // --automation (what WebKitWebDriver passes from a session's
    // webkitgtk:browserOptions args): a WebDriver client may drive the window.
    // For tests only: whoever reaches the driver reads and controls the page.
    bool automation = false;
};

// `argv` as main() gets it: the program's name first.
LaunchOptions read_launch_options(int argc, const char* const* argv);

// What --version prints: "Vantrel Test 1.1.0 (commit 5f3a…)", the commit only
// when the build knows it.
std::string version_text(const Identity& identity);

// What --help prints.
std::string help_text(const Identity& identity);

}  // namespace vantrel::shell
