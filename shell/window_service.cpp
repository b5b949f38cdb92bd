/*
 * Answers the page's questions about the main window from a table that pairs each command name
 * with a GTK getter returning JSON. window_service() turns the table into command handlers and
 * returns them with a set-up hook; both share one window slot, empty at first. The hook has to run
 * for the slot to be filled, and a handler called before that rejects instead of touching GTK.
 */
#include "shell/window_service.h"

#include <gtk/gtk.h>

#include <memory>

#include "platform/window/main_window.h"

namespace vantrel::shell {

namespace {

using Query = nlohmann::json (*)(GtkWindow*);

// A window that is not yet realized has no GdkWindow; its state then counts as not set.
bool has_state(GtkWindow* window, GdkWindowState state) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    return surface && (gdk_window_get_state(surface) & state);
}

const std::pair<const char*, Query> queries[] = {
    {"title",
     [](GtkWindow* w) -> nlohmann::json {
         // GTK returns null for a window without a title, and a JSON string cannot be built from a
         // null pointer.
         const char* title = gtk_window_get_title(w);
         return title ? title : "";
     }},
    {"scale_factor", [](GtkWindow* w) -> nlohmann::json { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }},
    {"inner_size",
     [](GtkWindow* w) -> nlohmann::json {
         int width = 0;
         int height = 0;
         gtk_window_get_size(w, &width, &height);
         int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
         // GTK sizes are in logical pixels: 800 x 600 at scale factor 2 is answered as 1600 x
         // 1200.
         return {{"width", width * scale}, {"height", height * scale}};
     }},
    {"is_maximized", [](GtkWindow* w) -> nlohmann::json { return gtk_window_is_maximized(w) != FALSE; }},
    {"is_minimized", [](GtkWindow* w) -> nlohmann::json { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); }},
    {"is_fullscreen", [](GtkWindow* w) -> nlohmann::json { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); }},
    {"is_focused", [](GtkWindow* w) -> nlohmann::json { return gtk_window_is_active(w) != FALSE; }},
    {"is_visible", [](GtkWindow* w) -> nlohmann::json { return gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE; }},
    {"is_resizable", [](GtkWindow* w) -> nlohmann::json { return gtk_window_get_resizable(w) != FALSE; }},
    {"is_decorated", [](GtkWindow* w) -> nlohmann::json { return gtk_window_get_decorated(w) != FALSE; }},
};

}  // namespace

WindowService window_service() {
    // Set on the UI thread by the set-up hook, read there by the handlers.
    auto main_window = std::make_shared<GtkWindow*>(nullptr);
    platform::Service service{.name = "window", .init_script = {}, .commands = {}};
    for (const auto& [name, query] : queries) {
        service.commands.emplace(
            name, [main_window, query, name = std::string(name)](platform::Invocation, platform::Reply reply) {
                // Looked up on each call, because the handlers are made before the window exists.
                if (!*main_window)
                    reply.reject("Command plugin:window|" + name + " needs the main window, which is not open");
                else reply.resolve(query(*main_window));
            });
    }
    platform::SetupHook attach = [main_window](platform::Application& app) -> platform::Status {
        // Writes through the shared pointer, so handlers that captured their copy earlier see the
        // window. With no main window the slot stays null.
        if (app.main_window()) *main_window = app.main_window()->window();
        return {};
    };
    return {std::move(service), std::move(attach)};
}

}  // namespace vantrel::shell
