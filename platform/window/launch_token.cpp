/*
 * Reads the startup token from a list of environment entries, strips its variables from such a
 * list, and passes a token to the display backend in use.
 */
#include "platform/window/launch_token.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <array>
#include <string_view>

namespace vantrel::platform {
namespace {

// Order is precedence for launch_token; without_launch_tokens names both elements by index, so a
// longer table needs a change there too.
constexpr std::array<std::string_view, 2> token_variables = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};

// `entry` ("NAME=value") sets the variable `name`.
bool sets(const std::string& entry, std::string_view name) {
    // The size test keeps the index in range; the '=' test rejects longer names, as
    // DESKTOP_STARTUP_ID_X has '_' at index 18.
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::string value_of(const Environment& environment, std::string_view name) {
    for (const auto& entry : environment) {
        // With duplicate entries the first one wins.
        if (sets(entry, name)) return entry.substr(name.size() + 1);
    }
    return {};
}

}  // namespace

std::string launch_token(const Environment& environment) {
    for (auto name : token_variables) {
        if (auto token = value_of(environment, name); !token.empty()) return token;
    }
    return {};
}

Environment without_launch_tokens(Environment environment) {
    return without_variables(std::move(environment), {token_variables[0], token_variables[1]});
}

void hand_launch_token_to_display(const std::string& token) {
    // Without a default display this is null, both type checks fail and the token goes nowhere.
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, token.c_str());
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
}

}  // namespace vantrel::platform
