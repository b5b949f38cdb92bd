// The development build of the desktop application (services, commands and
// configuration as shipped, the window on the development server) with one
// observing service added, for the development loop's test. It prints on
// standard output, one JSON object a line:
//   {"event":"load","uri":...}                  each document the web view loads
//   {"event":"page","mark":...,"text":...,"window":<X window id>}
//                                               each change of the page's text
// `mark` is drawn once per document: the same mark after an edit means the
// page was updated in place, not loaded again.
//
// Usage: dev_loop_app (no arguments, like the application)
#include <gtk/gtk.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/window/main_window.h"
#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "shell/permissions.h"
#include "shell/startup.h"

// Last, and its macros that clash with our names undone.
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace {

using namespace vantrel;
using nlohmann::json;

constexpr const char* watch_script = R"js((() => {
  if (window.top !== window) return;
  const mark = crypto.randomUUID();
  let shown = null;
  setInterval(() => {
    const text = document.body ? document.body.innerText.replace(/\s+/g, ' ').trim() : '';
    if (text === shown) return;
    shown = text;
    window.__vantrelHost.invoke('plugin:watch|page', { mark, text }).catch(() => {});
  }, 100);
})();)js";

void print(const json& line) { std::cout << line.dump() << std::endl; }

platform::MainWindow* main_window = nullptr;

}  // namespace

int main() {
    auto builder = shell::assemble_application();
    builder.service(platform::Service{
        "watch", watch_script, {{"page", [](platform::Invocation invocation, platform::Reply reply) {
                                     GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(main_window->window()));
                                     print({{"event", "page"},
                                            {"mark", invocation.args.value("mark", "")},
                                            {"text", invocation.args.value("text", "")},
                                            {"window", window != nullptr ? gdk_x11_window_get_xid(window) : 0}});
                                     reply.resolve(nullptr);
                                 }}}});
    builder.setup([](platform::Application& app) -> platform::Status {
        main_window = app.main_window();
        g_signal_connect(main_window->web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                             if (event == WEBKIT_LOAD_COMMITTED) {
                                 print({{"event", "load"}, {"uri", webkit_web_view_get_uri(view)}});
                             }
                         }),
                         nullptr);
        return {};
    });
    auto context = shell::build_desktop_context(
        shell::compiled_configuration(), shell::embedded_interface(),
        [](std::string_view key, const platform::Caller& caller) {
            return (key.starts_with("plugin:watch|") && caller.origin == platform::OriginContext::local) ||
                   shell::is_command_allowed(shell::page_permissions(), key, caller);
        },
        shell::InterfaceSource::development_server);
    if (!context) {
        std::cerr << context.error() << std::endl;
        return 1;
    }
    auto application = std::move(builder).build(std::move(context->platform));
    if (!application) {
        std::cerr << application.error() << std::endl;
        return 1;
    }
    auto status = (*application)->run();
    if (!status) {
        std::cerr << status.error() << std::endl;
        return 1;
    }
    return *status;
}
