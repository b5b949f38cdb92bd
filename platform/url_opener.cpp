/*
 * Hands URLs and files to the desktop through GIO. Both forms of open_with_default_handler launch
 * with a context whose environment launch_context_with has replaced; one does it all on the
 * calling thread, the other looks up the handler there and posts the launch to the UI thread.
 * reveal_in_file_manager asks the file manager over the session bus first and falls back to
 * opening the parent folder. GLib errors that reach the caller pass through take_message, which
 * copies their text and frees them.
 */
#include "platform/url_opener.h"

#include <gio/gio.h>

#include <memory>

#include "platform/executor.h"

namespace vantrel::platform {

namespace {

// Takes over `error`, so the caller's pointer must not be used afterwards. A null error gives the
// general text.
std::string take_message(GError* error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

// org.freedesktop.FileManager1 is the shared interface of desktop file managers.
bool show_items_in_file_manager(const char* uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // The `^as` format reads the array up to its null entry.
    const gchar* uris[] = {uri, nullptr};
    // Blocks for at most 2000 ms; a timeout counts as failure like any other, and the caller then
    // falls back to the folder.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!answer) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(answer);
    return true;
}

Result<std::string> file_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) return fail(take_message(error));
    std::string text = uri;
    g_free(uri);
    return text;
}

// `context`, its programs getting `environment` instead of ours.
GAppLaunchContext* launch_context_with(GAppLaunchContext* context, const Environment& environment) {
    // This is a copy of the context's environment, so unsetting names during the loop does not
    // disturb the iteration. It must be freed with g_strfreev.
    gchar** ours = g_app_launch_context_get_environment(context);
    for (gchar** entry = ours; *entry != nullptr; ++entry) {
        std::string name(*entry, std::string_view(*entry).find('='));
        g_app_launch_context_unsetenv(context, name.c_str());
    }
    g_strfreev(ours);
    for (const auto& entry : environment) {
        auto equals = entry.find('=');
        if (equals == std::string::npos) continue;
        // Splits at the first "=" only: "A=b=c" sets A to "b=c".
        g_app_launch_context_setenv(context, entry.substr(0, equals).c_str(), entry.c_str() + equals + 1);
    }
    return context;
}

// The program the desktop opens `url` with, chosen as GIO's own default
// launch chooses it: the handler of its scheme, else of its file type.
Result<std::shared_ptr<GAppInfo>> default_handler(const std::string& url) {
    gchar* scheme = g_uri_parse_scheme(url.c_str());
    GAppInfo* handler = scheme != nullptr ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
    g_free(scheme);
    // Reached without a handler both when the URL has no scheme and when no program is registered
    // for it. The file query may block on input and output, which here falls on the calling
    // thread.
    if (handler == nullptr) {
        GFile* file = g_file_new_for_uri(url.c_str());
        GError* error = nullptr;
        handler = g_file_query_default_handler(file, nullptr, &error);
        g_object_unref(file);
        if (handler == nullptr) return fail(take_message(error));
    }
    // Takes over the reference GIO returned; the last copy of the pointer releases it.
    return std::shared_ptr<GAppInfo>(handler, g_object_unref);
}

}  // namespace

void open_with_default_handler(const std::string& url, const Environment& environment, DisplayLaunchContext display,
                               std::function<void(Status)> done) {
    auto handler = default_handler(url);
    if (!handler) return done(fail(handler.error()));
    // Captures by value, because this function returns before the closure runs and the caller's
    // `url` and `environment` may be gone by then.
    post_to_ui([url, environment, display, done = std::move(done), handler = std::move(handler).value()] {
        GAppLaunchContext* made = display != nullptr ? display() : nullptr;
        // A missing `display` and one that returns null both lead to a plain context.
        // launch_context_with returns the context it was given, so the single unref below releases
        // it.
        GAppLaunchContext* context = launch_context_with(made ? made : g_app_launch_context_new(), environment);
        // A one-element list on the stack that borrows the text of `url`; nothing in it needs
        // freeing.
        GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
        GError* error = nullptr;
        const bool opened = g_app_info_launch_uris(handler.get(), &uris, context, &error);
        g_object_unref(context);
        done(opened ? Status{} : fail(take_message(error)));
    });
}

Status open_with_default_handler(const std::string& url, const Environment& environment) {
    GAppLaunchContext* context = launch_context_with(g_app_launch_context_new(), environment);
    GError* error = nullptr;
    bool opened = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
    g_object_unref(context);
    if (!opened) return fail(take_message(error));
    return {};
}

Status reveal_in_file_manager(const std::filesystem::path& path, const Environment& environment) {
    std::error_code exists_error;
    // g_filename_to_uri accepts absolute paths only.
    if (!path.is_absolute()) return fail("not an absolute path");
    if (!std::filesystem::exists(path, exists_error)) {
        // exists_error is set only when the check itself failed, for example for lack of
        // permission; a path that is simply absent leaves it clear.
        return fail(exists_error ? exists_error.message() : "No such file or directory");
    }
    auto uri = file_uri(path);
    if (!uri) return fail(uri.error());
    if (show_items_in_file_manager(uri->c_str())) return {};
    // For /a/b.txt this opens /a, without the file being selected.
    auto folder_uri = file_uri(path.parent_path());
    if (!folder_uri) return fail(folder_uri.error());
    return open_with_default_handler(*folder_uri, environment);
}

}  // namespace vantrel::platform
