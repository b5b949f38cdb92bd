#include "platform/window/main_window.h"

#include <string>

#include "platform/asset_origin.h"
#include "platform/known_folders.h"
#include "platform/window/asset_scheme.h"
#include "platform/window/bridge_transport.h"

namespace vantrel::platform {
namespace {

// The web view keeps its data and its cache in folders named after the
// application's identifier, so each is one folder the user can remove; with
// no known place for them it keeps nothing.
WebKitWebsiteDataManager* new_website_data_manager(const std::string& identifier) {
    auto data = local_app_data_folder();
    auto cache = local_cache_folder();
    if (!data || !cache) return webkit_website_data_manager_new_ephemeral();
    return webkit_website_data_manager_new("base-data-directory", (*data / identifier).c_str(), "base-cache-directory",
                                           (*cache / identifier).c_str(), nullptr);
}

// The icon images decoded, in their order (the caller frees the list).
Result<GList*> icon_list(const std::vector<std::span<const std::uint8_t>>& images) {
    GList* icons = nullptr;
    for (const auto& image : images) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* error = nullptr;
        const bool read = gdk_pixbuf_loader_write(loader, image.data(), image.size(), &error) &&
                          gdk_pixbuf_loader_close(loader, &error);
        GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (icon == nullptr) {
            std::string why = error != nullptr ? error->message : "no image";
            g_clear_error(&error);
            if (!read) gdk_pixbuf_loader_close(loader, nullptr);
            g_object_unref(loader);
            g_list_free_full(icons, g_object_unref);
            return fail("the window icon cannot be read: " + why);
        }
        icons = g_list_append(icons, g_object_ref(icon));
        g_object_unref(loader);
    }
    return icons;
}

}  // namespace

Result<std::unique_ptr<MainWindow>> MainWindow::create(const WindowSettings& settings, const AssetResolver& assets,
                                                       const CommandRouter& router, AppHandle app, bool sandboxed,
                                                       std::function<void()> on_closed) {
    auto icons = icon_list(settings.icon_images);
    if (!icons) return fail(icons.error());
    if (settings.width < 1 || settings.height < 1) {
        g_list_free_full(*icons, g_object_unref);
        return fail("the window size is empty");
    }

    std::unique_ptr<MainWindow> self(new MainWindow());
    self->on_closed_ = std::move(on_closed);
    self->assets_ = std::make_unique<AssetResolver>(assets);
    WebKitWebsiteDataManager* website_data = new_website_data_manager(app.config().identifier);
    self->web_context_ = webkit_web_context_new_with_website_data_manager(website_data);
    g_object_unref(website_data);
    // The web process parses every page, script and engine answer: in the
    // sandbox it sees no user files and reaches the buses only through
    // WebKit's filtering proxy. The development server needs no path of its
    // own in it (the network process fetches its pages).
    webkit_web_context_set_sandbox_enabled(self->web_context_, sandboxed);
    register_asset_scheme(self->web_context_, self->assets_.get());
    if (settings.automation) {
        // Only a launch for tests allows it; WebKit answers the driver through
        // the inspector server it starts for WEBKIT_INSPECTOR_SERVER.
        self->automation_ = settings.automation;
        webkit_web_context_set_automation_allowed(self->web_context_, TRUE);
        g_signal_connect(self->web_context_, "automation-started", G_CALLBACK(on_automation_started), self.get());
    }
    self->content_manager_ = webkit_user_content_manager_new();
    // The development server sends no policy of its own: the web view applies it
    // (null, the default, in production, where the asset origin sends it).
    const char* dev_policy = settings.dev_server_url.empty() ? nullptr : settings.dev_server_policy.c_str();
    // WebKit hands a session only a web view made for automation (a construction-time choice).
    self->web_view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->web_context_, "user-content-manager",
                     self->content_manager_, "default-content-security-policy", dev_policy,
                     "is-controlled-by-automation", static_cast<gboolean>(settings.automation.has_value()), nullptr));
    g_signal_connect(self->web_view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    self->bridge_ = std::make_unique<BridgeTransport>(self->content_manager_, self->web_view_, settings.label,
                                                      settings.dev_server_url, router, app);

    self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(self->window_, settings.title.c_str());
    gtk_window_set_default_size(self->window_, static_cast<int>(settings.width), static_cast<int>(settings.height));
    gtk_window_set_resizable(self->window_, settings.resizable);
    gtk_window_set_decorated(self->window_, settings.decorated);
    // Every size goes to the window (_NET_WM_ICON on X11): a dock or task
    // switcher picks the one it needs instead of scaling up the smallest.
    gtk_window_set_icon_list(self->window_, *icons);
    g_list_free_full(*icons, g_object_unref);
    gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->web_view_));
    g_signal_connect(self->window_, "destroy", G_CALLBACK(on_destroy), self.get());
    // A session closes its browsing context (Close Window, Delete Session) as
    // a user closes the window. Otherwise a page's own window.close() does nothing.
    if (settings.automation)
        g_signal_connect_swapped(self->web_view_, "close", G_CALLBACK(gtk_window_close), self->window_);

    const std::string start =
        settings.dev_server_url.empty() ? std::string(asset_origin) + settings.start_path : settings.dev_server_url;
    webkit_web_view_load_uri(self->web_view_, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(self->window_));
    return self;
}

MainWindow::~MainWindow() {
    forget_automation_session();
    g_signal_handlers_disconnect_by_data(web_context_, this);
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    bridge_.reset();
    g_object_unref(content_manager_);
    g_object_unref(web_context_);
}

void MainWindow::present() {
    if (window_ != nullptr) gtk_window_present(window_);
}

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& self = *static_cast<MainWindow*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self.automation_->name.c_str());
    webkit_application_info_set_version(info, self.automation_->major, self.automation_->minor,
                                        self.automation_->patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    self.forget_automation_session();
    self.automation_session_ = session;
    self.automation_view_given_ = false;
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view_wanted), &self);
    // WebKit lets go of the session when its driver disconnects: ended by
    // Delete Session, or the driver gone however it went (its connection closes).
    g_object_weak_ref(G_OBJECT(session), on_automation_ended, &self);
}

WebKitWebView* MainWindow::on_automation_view_wanted(WebKitAutomationSession*, gpointer data) {
    auto& self = *static_cast<MainWindow*>(data);
    // The session drives the one window there is: its first browsing context
    // is the main web view. A later one (New Window) is refused: answered with
    // the same view, a client closing "the new window" would close the application.
    if (self.web_view_ == nullptr || self.automation_view_given_) return nullptr;
    self.automation_view_given_ = true;
    return self.web_view_;
}

void MainWindow::on_automation_ended(gpointer data, GObject*) {
    auto& self = *static_cast<MainWindow*>(data);
    self.automation_session_ = nullptr;
    if (self.window_ != nullptr) gtk_window_close(self.window_);
}

void MainWindow::forget_automation_session() {
    if (automation_session_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(automation_session_, this);
    g_object_weak_unref(G_OBJECT(automation_session_), on_automation_ended, this);
    automation_session_ = nullptr;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A file dropped on the window would replace the interface with that file:
    // the window takes drops itself, so no page ever navigates to a local file.
    char* scheme = g_uri_parse_scheme(uri);
    const bool local_file = scheme != nullptr && g_ascii_strcasecmp(scheme, "file") == 0;
    g_free(scheme);
    if (!local_file) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->window_ = nullptr;
    self->web_view_ = nullptr;
    if (self->on_closed_) self->on_closed_();
}

}  // namespace vantrel::platform
