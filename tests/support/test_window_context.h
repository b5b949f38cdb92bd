#pragma once
// Shared support for window tests: a minimal application context for tests of
// the platform layer (a small window whose asset origin answers every path
// with the same page), and a guard that ends a window test that hangs.
//
// Linking this support also keeps WebKit's storage (caches, local storage,
// cookies, which it keeps under the user's data and cache folders) in a
// temporary folder of the test process, removed once the tests have ended
// and WebKit's helper processes have gone.
#include <string>

#include <glib.h>

#include "platform/window/application.h"
#include "platform/window/main_window.h"

namespace vantrel::platform {

ApplicationContext test_window_context(std::string page_html);

// Closes the main window once `seconds` have passed, which ends
// Application::run(), so a page that never reports fails its test instead of
// hanging it. Arm it from a set-up hook; it outlives the run.
class WindowTimeout {
public:
    explicit WindowTimeout(unsigned seconds) : seconds_(seconds) {}
    ~WindowTimeout();
    WindowTimeout(const WindowTimeout&) = delete;
    WindowTimeout& operator=(const WindowTimeout&) = delete;

    void arm(MainWindow& window);
    bool timed_out() const { return timed_out_; }

private:
    unsigned seconds_;
    MainWindow* window_ = nullptr;
    guint source_ = 0;
    bool timed_out_ = false;
};

}  // namespace vantrel::platform
