// The main window in a real display (Xvfb in CI): what it lets its page become.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/asset_origin.h"
#include "platform/window/application.h"
#include "platform/window/main_window.h"
#include "tests/support/test_window_context.h"

namespace vantrel::platform {
namespace {

struct Observed {
    MainWindow* window = nullptr;
    bool sent = false;
    std::vector<std::string> decided;  // navigations that reached a decision after the window's own
    std::vector<std::string> loaded;   // pages whose load finished
};

const std::string after_drop_uri = std::string(asset_origin) + "/after-drop";

// Sees every navigation that the window itself let through.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    static_cast<Observed*>(data)->decided.push_back(webkit_uri_request_get_uri(request));
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& observed = *static_cast<Observed*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    const std::string uri = webkit_web_view_get_uri(view);
    observed.loaded.push_back(uri);
    if (!observed.sent) {
        // What a file dropped on the window asks for, then an ordinary page
        // behind it: the window decides on both in the order asked.
        observed.sent = true;
        webkit_web_view_load_uri(view, "file:///etc/hostname");
        webkit_web_view_load_uri(view, after_drop_uri.c_str());
    } else if (uri == after_drop_uri) {
        gtk_window_close(observed.window->window());
    }
}

TEST(MainWindow, NeverLeavesTheInterfaceForALocalFile) {
    ASSERT_TRUE(g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr)
        << "this test needs a display: run it under xvfb-run";
    Observed observed;
    WindowTimeout timeout(60);
    ApplicationBuilder builder;
    builder.setup([&](Application& app) -> Status {
        observed.window = app.main_window();
        WebKitWebView* view = observed.window->web_view();
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &observed);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &observed);
        timeout.arm(*observed.window);
        return {};
    });
    auto application = std::move(builder).build(test_window_context("<!doctype html><title>page</title>"));
    ASSERT_TRUE(application.ok()) << application.error();
    auto status = (*application)->run();

    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_FALSE(timeout.timed_out());
    const std::vector<std::string> interface_pages{std::string(asset_origin) + "/", after_drop_uri};
    EXPECT_EQ(observed.decided, interface_pages);
    EXPECT_EQ(observed.loaded, interface_pages);
}

}  // namespace
}  // namespace vantrel::platform
