/*
 * Finds, inspects and closes other processes' windows over an X connection of its own. The
 * constructor opens the display and, where no window manager announces itself, sets the root
 * properties that announce one; the destructor takes them back. All methods share that one
 * Connection and, apart from connected(), use its display unchecked, so connected() must hold
 * first. Events queue up between calls until activation_requests() drains them, so calling it
 * before an action discards older requests.
 */
#include "tests/support/x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

namespace vantrel::testing {

struct XClient::Connection {
    Display* display = XOpenDisplay(nullptr);
    XErrorHandler previous_handler = nullptr;
    Window root = None;
    Window check_window = None;
    Atom active_window = None;

    Atom atom(const char* name) { return XInternAtom(display, name, False); }

    // Reads the first 32-bit item of a property; a missing property, another type or a failed
    // request gives nullopt. Xlib returns format-32 data as longs, whatever their width, hence the
    // cast.
    std::optional<unsigned long> window_property(Window window, Atom property, Atom type) {
        Atom actual_type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> value;
        if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &format, &count, &remaining,
                               &data) == Success &&
            actual_type == type && format == 32 && count == 1) {
            value = *reinterpret_cast<unsigned long*>(data);
        }
        if (data != nullptr) XFree(data);
        return value;
    }

    // Looks at three levels below the root (depth 0 to 2), because a window manager may reparent
    // an application's window into a frame. A window that carries the pid is not searched further,
    // so its own children are never counted as extra windows.
    void collect_windows(Window parent, pid_t pid, int depth, std::vector<XWindowId>& found) {
        Window root_found = None, grandparent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, parent, &root_found, &grandparent, &children, &count) == 0) return;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            const auto owner = window_property(children[i], atom("_NET_WM_PID"), XA_CARDINAL);
            // An empty optional compares unequal to the pid, so a window without the property,
            // such as a frame, is descended into.
            if (owner == static_cast<unsigned long>(pid)) {
                if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    found.push_back(children[i]);
                }
            } else if (depth < 2) {
                collect_windows(children[i], pid, depth + 1, found);
            }
        }
        if (children != nullptr) XFree(children);
    }
};

XClient::XClient() : connection_(std::make_unique<Connection>()) {
    auto& c = *connection_;
    if (c.display == nullptr) return;
    // Xlib's default handler ends the process on an error, and a window can vanish between being
    // listed and being queried. The handler is process-wide, so the old one is kept for the
    // destructor.
    c.previous_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go
    c.root = DefaultRootWindow(c.display);
    c.active_window = c.atom("_NET_ACTIVE_WINDOW");
    const Atom check = c.atom("_NET_SUPPORTING_WM_CHECK");
    // With a real window manager running, nothing is replaced and check_window stays None, which
    // tells the destructor to leave the properties alone.
    if (!c.window_property(c.root, check, XA_WINDOW)) {
        c.check_window = XCreateSimpleWindow(c.display, c.root, -10, -10, 1, 1, 0, 0, 0);
        // The convention wants the property on the root and on the window it names, so that a
        // stale root property can be told from a live one.
        for (Window window : {c.root, c.check_window}) {
            XChangeProperty(c.display, window, check, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&c.check_window), 1);
        }
        // Toolkits look here before sending an activation request; without this entry they may
        // raise the window themselves and no message would arrive.
        XChangeProperty(c.display, c.root, c.atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&c.active_window), 1);
    }
    // Activation messages are sent to the root window for clients that select substructure events,
    // which is how they reach this connection.
    XSelectInput(c.display, c.root, SubstructureNotifyMask);
    XSync(c.display, False);
}

XClient::~XClient() {
    auto& c = *connection_;
    if (c.display == nullptr) return;
    if (c.check_window != None) {
        XDeleteProperty(c.display, c.root, c.atom("_NET_SUPPORTING_WM_CHECK"));
        XDeleteProperty(c.display, c.root, c.atom("_NET_SUPPORTED"));
        XDestroyWindow(c.display, c.check_window);
    }
    XSync(c.display, False);
    XCloseDisplay(c.display);
    // Restored last, so that errors from the clean-up requests above still go to the ignoring
    // handler.
    XSetErrorHandler(c.previous_handler);
}

bool XClient::connected() const { return connection_->display != nullptr; }

std::vector<XWindowId> XClient::windows_of(pid_t pid) {
    std::vector<XWindowId> found;
    connection_->collect_windows(connection_->root, pid, 0, found);
    return found;
}

std::vector<ActivationRequest> XClient::activation_requests() {
    auto& c = *connection_;
    std::vector<ActivationRequest> requested;
    // The round trip brings in events the server has already sent, so XPending sees them; a
    // request made later needs another call.
    XSync(c.display, False);
    while (XPending(c.display) > 0) {
        XEvent event;
        XNextEvent(c.display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == c.active_window) {
            // In this message l[0] tells the kind of sender and l[1] the timestamp.
            requested.push_back({event.xclient.window, static_cast<unsigned long>(event.xclient.data.l[1])});
        }
    }
    return requested;
}

std::string XClient::startup_id(XWindowId window) {
    auto& c = *connection_;
    // The startup id is read from the client leader, a separate window that the application's
    // windows point to; without one the result is empty.
    const auto leader = c.window_property(window, c.atom("WM_CLIENT_LEADER"), XA_WINDOW);
    if (!leader) return {};
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::string id;
    if (XGetWindowProperty(c.display, *leader, c.atom("_NET_STARTUP_ID"), 0, 1024, False, c.atom("UTF8_STRING"),
                           &actual_type, &format, &count, &remaining, &data) == Success &&
        format == 8 && data != nullptr) {
        id.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return id;
}

std::vector<unsigned long> XClient::icon_sizes(XWindowId window) {
    auto& c = *connection_;
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> sizes;
    // Width, height and the pixels of each image, one after the other (a
    // format-32 property comes as longs).
    if (XGetWindowProperty(c.display, window, c.atom("_NET_WM_ICON"), 0, 1L << 24, False, XA_CARDINAL, &actual_type,
                           &format, &count, &remaining, &data) == Success &&
        actual_type == XA_CARDINAL && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        // Each step skips a whole image: a 32x32 icon fills 2 + 1024 longs, so the next width is
        // at index 1026.
        for (unsigned long at = 0; at + 2 <= count;) {
            const unsigned long width = values[at], height = values[at + 1];
            sizes.push_back(width);
            at += 2 + width * height;
        }
    }
    if (data != nullptr) XFree(data);
    return sizes;
}

// The request must reach the server before this client goes: an X server that
// reads data and hang-up together may drop it.
void XClient::close_as_window_manager(XWindowId window) {
    auto& c = *connection_;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = c.atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    // Asks the application to close the window itself, so its normal shutdown runs, unlike killing
    // its connection.
    event.xclient.data.l[0] = static_cast<long>(c.atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window.
    XSendEvent(c.display, window, False, NoEventMask, &event);
    XSync(c.display, False);
}

}  // namespace vantrel::testing
