// The development server's origin in the real window, against a loopback HTTP
// server standing for it: a development build opens it and gives its page what
// the embedded page gets (bridge, granted commands, engine_connect) under the
// policy, with the module-reload socket admitted; a shipped build never asks
// the server for anything, and a page of that origin gets no bridge, no
// command and no engine.
#include <optional>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include "platform/window/main_window.h"
#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "shell/permissions.h"
#include "shell/startup.h"
#include "tests/support/test_window_context.h"

namespace vantrel::shell {
namespace {

using nlohmann::json;

// Calls through the bridge's channel itself, which every page can reach, so
// that a page without the bridge shows what the host answers it.
constexpr const char* server_page = R"html(<!doctype html><title>development server</title><script>
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
  const call = (command) => window.webkit.messageHandlers.vantrelHost
    .postMessage(JSON.stringify({ command, args: {} })).then((text) => JSON.parse(text));
  (async () => {
    const name = await call('plugin:app|name');
    const connect = await call('engine_connect');
    // Only 127.0.0.1 is the engine's host: "localhost" by name is outside the policy.
    await fetch('http://localhost:' + location.port + '/').catch(() => {});
    const socket = await new Promise((resolve) => {
      const s = new WebSocket('ws://' + location.host + '/');
      s.onopen = () => resolve('open');
      s.onerror = () => resolve('failed');
    });
    await new Promise((resolve) => setTimeout(resolve, 300));
    window.webkit.messageHandlers.windowProbe.postMessage(JSON.stringify({
      bridge: typeof window.__vantrelHost, name, connect, socket, violations }));
  })();
</script>)html";

struct Server {
    SoupServer* soup = soup_server_new(nullptr, nullptr);
    std::string origin;  // "http://127.0.0.1:<port>"
    int requests = 0;

    Server() {
        soup_server_add_handler(
            soup, nullptr,
            [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self) {
                static_cast<Server*>(self)->requests += 1;
                if (std::string(path) != "/") {
                    soup_server_message_set_status(message, 404, nullptr);
                    return;
                }
                soup_server_message_set_status(message, 200, nullptr);
                soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, server_page,
                                                 std::char_traits<char>::length(server_page));
            },
            this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(soup, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GSList* uris = soup_server_get_uris(soup);
        origin = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~Server() { g_object_unref(soup); }
};

struct Observed {
    std::optional<json> page;
    std::optional<int> requests_before_navigation;  // shipped build: once its own start page loaded
    std::string first_uri;
    platform::MainWindow* window = nullptr;
    Server* server = nullptr;
};

void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& observed = *static_cast<Observed*>(data);
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    observed.page = json::parse(text, nullptr, false);
    g_free(text);
    gtk_window_close(observed.window->window());
}

// A shipped build: once its own start page has loaded, the page of the
// server's origin is opened as a link or a script of the page could.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& observed = *static_cast<Observed*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    const std::string uri = webkit_web_view_get_uri(view);
    if (observed.first_uri.empty()) observed.first_uri = uri;
    if (uri.starts_with("vantrel-desktop:") && !observed.requests_before_navigation) {
        observed.requests_before_navigation = observed.server->requests;
        webkit_web_view_load_uri(view, (observed.server->origin + "/").c_str());
    }
}

Observed run_window(InterfaceSource source) {
    Server server;
    Observed observed;
    observed.server = &server;
    platform::WindowTimeout timeout(60);
    Configuration configuration = compiled_configuration();
    configuration.packaging.dev_server_url = server.origin + "/";

    auto builder = assemble_application();
    builder.setup([&](platform::Application& app) -> platform::Status {
        observed.window = app.main_window();
        WebKitUserContentManager* manager = observed.window->content_manager();
        g_signal_connect(manager, "script-message-received::windowProbe", G_CALLBACK(on_probe_message), &observed);
        webkit_user_content_manager_register_script_message_handler(manager, "windowProbe");
        g_signal_connect(observed.window->web_view(), "load-changed", G_CALLBACK(on_load_changed), &observed);
        timeout.arm(*observed.window);
        return {};
    });
    auto context = build_desktop_context(
        configuration, embedded_interface(),
        [](std::string_view key, const platform::Caller& caller) {
            return is_command_allowed(page_permissions(), key, caller);
        },
        source);
    EXPECT_TRUE(context.ok()) << context.error();
    if (!context) return observed;
    auto application = std::move(builder).build(std::move(context->platform));
    EXPECT_TRUE(application.ok()) << application.error();
    if (!application) return observed;
    auto status = (*application)->run();
    EXPECT_TRUE(status.ok()) << status.error();
    EXPECT_FALSE(timeout.timed_out()) << "the server's page never reported";
    observed.server = nullptr;
    return observed;
}

TEST(DevelopmentServerWindow, ADevelopmentBuildGivesTheServersPageWhatTheEmbeddedPageGets) {
    ASSERT_TRUE(g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr)
        << "this test needs a display: run it under xvfb-run";
    const Observed observed = run_window(InterfaceSource::development_server);
    EXPECT_TRUE(observed.first_uri.starts_with("http://127.0.0.1:")) << observed.first_uri;
    ASSERT_TRUE(observed.page.has_value());
    const json& page = *observed.page;
    EXPECT_EQ(page["bridge"], "object");
    EXPECT_EQ(page["name"], json({{"ok", true}, {"value", "Vantrel Test"}}));
    // engine_connect runs (the test has no engine to start), rather than being refused.
    EXPECT_EQ(page["connect"]["ok"], false);
    EXPECT_NE(page["connect"]["error"], "Command engine_connect is not available to remote pages");
    // Under the policy: the module-reload socket is admitted, "localhost" by name is not.
    EXPECT_EQ(page["socket"], "failed");  // admitted, but the stand-in server speaks no WebSocket
    ASSERT_EQ(page["violations"].size(), 1u) << page["violations"];
    EXPECT_TRUE(page["violations"][0].get<std::string>().starts_with("connect-src http://localhost:"))
        << page["violations"][0];
}

TEST(DevelopmentServerWindow, AShippedBuildNeverLoadsFromNorGrantsAnythingToTheServersOrigin) {
    ASSERT_TRUE(g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr)
        << "this test needs a display: run it under xvfb-run";
    const Observed observed = run_window(InterfaceSource::embedded);
    EXPECT_EQ(observed.first_uri, "vantrel-desktop://app/");
    EXPECT_EQ(observed.requests_before_navigation, 0);
    ASSERT_TRUE(observed.page.has_value());
    const json& page = *observed.page;
    EXPECT_EQ(page["bridge"], "undefined");
    EXPECT_EQ(page["name"], json({{"ok", false}, {"error", "Command plugin:app|name not allowed by ACL"}}));
    EXPECT_EQ(page["connect"],
              json({{"ok", false}, {"error", "Command engine_connect is not available to remote pages"}}));
}

}  // namespace
}  // namespace vantrel::shell
