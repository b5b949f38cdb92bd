#pragma once
// Another client of the test's display, as a desktop's window manager and
// panels are: it finds a process's windows, sees requests to bring a window
// forward and closes windows the way a window manager does. On a display
// without a window manager it marks the display as managed while it is open,
// so that GTK asks to bring a window forward (_NET_ACTIVE_WINDOW) as it does on
// a desktop rather than setting the input focus itself.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vantrel::testing {

using XWindowId = unsigned long;

// A request to bring `window` forward, with the time it gives (a window
// manager preventing focus stealing judges by it; 0: none).
struct ActivationRequest {
    XWindowId window = 0;
    unsigned long timestamp = 0;
    bool operator==(const ActivationRequest&) const = default;
};

class XClient {
public:
    XClient();
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const;
    // The viewable top-level windows of process `pid`, at the depth a window manager may have put them.
    std::vector<XWindowId> windows_of(pid_t pid);
    // The requests to bring a window forward since the last call.
    std::vector<ActivationRequest> activation_requests();
    // The startup notification id the window's program took from its launch
    // (_NET_STARTUP_ID of its client leader, where GTK sets it); "" for none.
    std::string startup_id(XWindowId window);
    // The widths of the images in the window's icon (_NET_WM_ICON), in its order.
    std::vector<unsigned long> icon_sizes(XWindowId window);
    // What a window manager sends when the user closes a window
    // (WM_DELETE_WINDOW in a WM_PROTOCOLS client message).
    void close_as_window_manager(XWindowId window);

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace vantrel::testing
