#pragma once
// What a launch asks for on its command line. The application has one argument
// of its own, --automation; every other argument is ignored.
namespace vantrel::shell {

struct LaunchOptions {
    // --automation (what WebKitWebDriver passes from a session's
    // webkitgtk:browserOptions args): a WebDriver client may drive the window.
    // For tests only: whoever reaches the driver reads and controls the page.
    bool automation = false;
};

// `argv` as main() gets it: the program's name first.
LaunchOptions read_launch_options(int argc, const char* const* argv);

}  // namespace vantrel::shell
