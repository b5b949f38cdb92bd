#pragma once
// One running instance per user session, through GTK's application uniqueness
// on the D-Bus session bus, keyed by the application's identifier.
//
//   SessionInstance::never_start_a_bus();
//   auto instance = SessionInstance::connect(token);     // before GTK opens the display
//   ... gtk_init_check ...
//   if (instance && !instance->claim(identifier)) instance.reset();
//   if (!instance) { ...run on its own: gtk_main()... }
//   else instance->run(start, present);                  // quit() ends the loop
//
// connect() gives null when the launch is to run on its own: no session bus,
// one that cannot be reached, or one that has not answered within
// `bus_patience`. A bus that has not answered is then set aside for the rest
// of the process and the web view's helper processes (they see
// DBUS_SESSION_BUS_ADDRESS=disabled:), since GTK's accessibility bridge and
// portals would otherwise wait on it for ever before the window could appear.
// claim() (after GTK has been initialised) is false when the bus refused the
// claim: run on its own. run() then either runs the event loop as the
// session's first instance (`start` once the loop is ready, `present` whenever
// a later launch hands over, until quit()), or, when another process holds the
// identifier, asks that one to present its window with the launch token
// given to connect() (GTK's "desktop-startup-id": on X11 the time in the
// token's "_TIME" part, on Wayland the token itself) and returns at once
// (handed_over()). The identifier is given back as soon as the loop has ended.
// UI thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtk/gtk.h>

namespace vantrel::platform {

class SessionInstance {
public:
    static constexpr std::chrono::milliseconds bus_patience{1000};

    // Where the session names no bus (DBUS_SESSION_BUS_ADDRESS unset and no
    // $XDG_RUNTIME_DIR/bus), GLib and libdbus would start one of their own for
    // this process (under X11 dbus-launch's autolaunch: some 400 ms, and a
    // dbus-launch and dbus-daemon that live on after the application):
    // this sets DBUS_SESSION_BUS_ADDRESS=disabled: for the process and the web
    // view's helper processes instead. Call it before anything asks for the bus.
    static void never_start_a_bus();

    // `launch_token` is what a hand-over gives the running instance to present
    // its window with ("" for none).
    static std::unique_ptr<SessionInstance> connect(std::string launch_token);
    ~SessionInstance();
    SessionInstance(const SessionInstance&) = delete;
    SessionInstance& operator=(const SessionInstance&) = delete;

    bool claim(const std::string& identifier);
    // Another process of the session holds the identifier.
    bool handed_over() const { return handed_over_; }
    void run(std::function<void()> start, std::function<void()> present);
    void quit();

private:
    SessionInstance(GDBusConnection* bus, std::string launch_token)
        : bus_(bus), launch_token_(std::move(launch_token)) {}
    static void on_activate(GApplication*, gpointer self);

    GDBusConnection* bus_;
    std::string launch_token_;
    GtkApplication* application_ = nullptr;
    bool handed_over_ = false;
    bool started_ = false;
    std::function<void()> start_;
    std::function<void()> present_;
};

}  // namespace vantrel::platform
