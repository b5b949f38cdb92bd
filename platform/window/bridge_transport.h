#pragma once
// Page-to-host transport. Installs, for the application's own pages only (the
// asset origin's, and in a development build its development server's), the user script
// that defines window.__vantrelHost.invoke(command, args) -> Promise, followed by
// each service's init script; receives invocations through a WebKit script
// message handler with reply, and hands them to the CommandRouter.
//
// The caller's origin context comes from the web view's main-frame URI at the
// time of the call (local only for the application's own pages); its window label is the
// window's. Replies hop to the UI thread before touching WebKit.
#include <string>

#include <webkit2/webkit2.h>

#include "platform/app_handle.h"
#include "platform/commands.h"

namespace vantrel::platform {

class BridgeTransport {
public:
    // `dev_server_url`: empty, except in a development build (WindowSettings).
    BridgeTransport(WebKitUserContentManager* manager, WebKitWebView* web_view, std::string window_label,
                    std::string dev_server_url, const CommandRouter& router, AppHandle app);
    ~BridgeTransport();
    BridgeTransport(const BridgeTransport&) = delete;
    BridgeTransport& operator=(const BridgeTransport&) = delete;

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    void receive(const std::string& message, WebKitScriptMessageReply* reply);

    WebKitUserContentManager* manager_;
    WebKitWebView* web_view_;
    std::string window_label_;
    std::string dev_server_origin_;  // empty in production builds
    const CommandRouter& router_;
    AppHandle app_;
    gulong handler_id_ = 0;
};

}  // namespace vantrel::platform
