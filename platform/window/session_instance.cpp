#include "platform/window/session_instance.h"

#include <filesystem>
#include <utility>

namespace vantrel::platform {
namespace {

// GtkApplication hands the running instance the launch's token from
// DESKTOP_STARTUP_ID, which GTK has removed by then; this one hands over the
// token it was given (object data "launch-token").
struct HandingOverApplication {
    GtkApplication parent;
};
struct HandingOverApplicationClass {
    GtkApplicationClass parent_class;
};
G_DEFINE_TYPE(HandingOverApplication, handing_over_application, GTK_TYPE_APPLICATION)

constexpr const char* token_key = "launch-token";

void handing_over_application_init(HandingOverApplication*) {}

void handing_over_application_class_init(HandingOverApplicationClass* type) {
    G_APPLICATION_CLASS(type)->add_platform_data = [](GApplication* application, GVariantBuilder* data) {
        const auto* token = static_cast<const char*>(g_object_get_data(G_OBJECT(application), token_key));
        if (token != nullptr && g_utf8_validate(token, -1, nullptr)) {
            g_variant_builder_add(data, "{sv}", "desktop-startup-id", g_variant_new_string(token));
        }
    };
}

// A request for the session bus, shared with its callback, which may come after
// the launch has stopped waiting for it.
struct BusRequest {
    GDBusConnection* bus = nullptr;
    bool done = false;
    bool abandoned = false;
};

// The session bus once it has taken the connection and answered its greeting;
// null when there is none, it cannot be reached, or it has not answered within
// `patience`. Runs the default main context while it waits.
GDBusConnection* session_bus_within(std::chrono::milliseconds patience) {
    auto request = std::make_shared<BusRequest>();
    GCancellable* cancellable = g_cancellable_new();
    g_bus_get(
        G_BUS_TYPE_SESSION, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<BusRequest>> request(static_cast<std::shared_ptr<BusRequest>*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if ((*request)->abandoned) {
                if (bus != nullptr) g_object_unref(bus);
                return;
            }
            (*request)->bus = bus;
            (*request)->done = true;
        },
        new std::shared_ptr<BusRequest>(request));

    bool expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(patience.count()));
    g_source_set_callback(
        timer,
        [](gpointer expired) -> gboolean {
            *static_cast<bool*>(expired) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, nullptr);
    while (!request->done && !expired) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);

    if (!request->done) {
        request->abandoned = true;
        g_cancellable_cancel(cancellable);
        // No other part of the process may wait on it: they fail at once and go without.
        g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    }
    g_object_unref(cancellable);
    return request->bus;
}

}  // namespace

void SessionInstance::never_start_a_bus() {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return;
    // Where GLib and libdbus look before they start a bus of their own.
    const std::filesystem::path runtime_bus = std::filesystem::path(g_get_user_runtime_dir()) / "bus";
    std::error_code error;
    if (std::filesystem::exists(runtime_bus, error)) return;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
}

std::unique_ptr<SessionInstance> SessionInstance::connect(std::string launch_token) {
    GDBusConnection* bus = session_bus_within(bus_patience);
    if (bus == nullptr) return nullptr;
    return std::unique_ptr<SessionInstance>(new SessionInstance(bus, std::move(launch_token)));
}

bool SessionInstance::claim(const std::string& identifier) {
    if (!g_application_id_is_valid(identifier.c_str())) return false;
    // Registering waits without a bound of its own, so it is only asked of a
    // bus that has just answered; the application shares this connection.
    auto* application =
        GTK_APPLICATION(g_object_new(handing_over_application_get_type(), "application-id", identifier.c_str(), "flags",
                                     G_APPLICATION_DEFAULT_FLAGS, nullptr));
    if (!launch_token_.empty()) {
        g_object_set_data_full(G_OBJECT(application), token_key, g_strdup(launch_token_.c_str()), g_free);
    }
    if (!g_application_register(G_APPLICATION(application), nullptr, nullptr)) {
        g_object_unref(application);
        return false;
    }
    application_ = application;
    handed_over_ = g_application_get_is_remote(G_APPLICATION(application));
    return true;
}

SessionInstance::~SessionInstance() {
    if (application_ != nullptr) g_object_unref(application_);
    // The request that gives the name back, or the hand-over, must leave before the process ends.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

void SessionInstance::run(std::function<void()> start, std::function<void()> present) {
    start_ = std::move(start);
    present_ = std::move(present);
    const gulong handler = g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
    // Without arguments this activates: here (start) or in the running instance (present).
    g_application_run(G_APPLICATION(application_), 0, nullptr);
    g_signal_handler_disconnect(application_, handler);
}

void SessionInstance::quit() { g_application_quit(G_APPLICATION(application_)); }

void SessionInstance::on_activate(GApplication* application, gpointer data) {
    auto& self = *static_cast<SessionInstance*>(data);
    if (self.started_) return self.present_();
    self.started_ = true;
    // The loop runs until quit(), not until the last hold is let go.
    g_application_hold(application);
    self.start_();
}

}  // namespace vantrel::platform
