#pragma once
// The one application window: a GtkWindow holding a WebKitWebView whose web
// context serves the asset origin and whose content manager carries the bridge.
// The web view's data and cache folders are named after the identifier
// ($XDG_DATA_HOME/<identifier>, $XDG_CACHE_HOME/<identifier>).
// With WindowSettings::automation (a launch for tests) its web context allows
// WebDriver automation: a session's one browsing context is the main web view
// (a request for another, New Window, fails), and the window closes as a user
// closes it when the session ends (Delete Session, or the driver gone).
// Created by Application when the loop is ready; exposed for set-up hooks, tests
// and benchmarks that need the raw widgets (UI thread only).
#include <functional>
#include <memory>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/app_handle.h"
#include "platform/asset_origin.h"
#include "platform/commands.h"

namespace vantrel::platform {

class BridgeTransport;

class MainWindow {
public:
    // `sandboxed`: the web process runs in WebKit's sandbox (bubblewrap), which
    // the caller has found to work here. `on_closed` runs once when the window
    // is destroyed.
    static Result<std::unique_ptr<MainWindow>> create(const WindowSettings& settings, const AssetResolver& assets,
                                                      const CommandRouter& router, AppHandle app, bool sandboxed,
                                                      std::function<void()> on_closed);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Raises and focuses the window (a later launch of the session handed over).
    void present();

    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return web_view_; }
    WebKitUserContentManager* content_manager() const { return content_manager_; }

private:
    MainWindow() = default;
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
    static WebKitWebView* on_automation_view_wanted(WebKitAutomationSession*, gpointer self);
    static void on_automation_ended(gpointer self, GObject* session);
    void forget_automation_session();
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);

    GtkWindow* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::unique_ptr<BridgeTransport> bridge_;
    std::unique_ptr<AssetResolver> assets_;
    std::function<void()> on_closed_;
    std::optional<AutomationIdentity> automation_;
    WebKitAutomationSession* automation_session_ = nullptr;  // not owned: WebKit drops it as the driver goes
    bool automation_view_given_ = false;
};

}  // namespace vantrel::platform
