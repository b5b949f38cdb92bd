// The real window under a display (Xvfb in CI): the start page loads from the
// embedded interface under its policy without a single violation, the bridge
// answers the page, its web process starts without the JavaScript JIT, and
// closing the window ends the run with status 0. Without a display, or asked
// to load a development server, the real executable fails with 101 and the
// fatal message.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/process.h"
#include "platform/window/main_window.h"
#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "shell/startup.h"
#include "tests/support/test_window_context.h"

namespace vantrel::shell {
namespace {

using nlohmann::json;

// Reports through a test-only message channel: policy violations as they
// happen, then, once the interface has rendered, the answers of a few bridge calls.
constexpr const char* probe_script = R"js((() => {
  const report = (kind, detail) =>
    window.webkit.messageHandlers.windowProbe.postMessage(JSON.stringify({ kind, detail }));
  document.addEventListener('securitypolicyviolation', (e) =>
    report('violation', e.violatedDirective + ' ' + e.blockedURI));
  const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  const rendered = new Promise((resolve) => {
    const check = () => { const h = document.querySelector('h1'); if (h) resolve(h.textContent); return !!h; };
    if (!check()) new MutationObserver((_, o) => { if (check()) o.disconnect(); })
      .observe(document, { childList: true, subtree: true });
  });
  rendered.then(async (heading) => {
    const host = window.__vantrelHost;
    const answers = await Promise.all([
      settle(host.invoke('probe_echo', { n: 1, text: 'é' })),
      settle(host.invoke('nope')),
      settle(host.invoke('plugin:probe|caller')),
      settle(host.invoke('plugin:probe|absent')),
      settle(host.invoke('plugin:window|close')),
    ]);
    const path = location.pathname;
    // An address whose query holds a "%" that starts no escape is still the app's own page.
    history.pushState(null, '', '/?q=100%');
    const afterPush = await settle(host.invoke('plugin:probe|caller'));
    report('rendered', { heading, title: document.title, path, answers, afterPush });
  });
})();)js";

// A page from another origin: it gets no bridge script, and a raw message to the
// bridge channel is seen by the host as coming from a remote origin.
constexpr const char* remote_page = R"html(<script>
  const report = (kind, detail) =>
    window.webkit.messageHandlers.windowProbe.postMessage(JSON.stringify({ kind, detail }));
  window.webkit.messageHandlers.vantrelHost
    .postMessage(JSON.stringify({ command: 'plugin:probe|caller', args: {} }))
    .then((text) => report('remote', { bridge: typeof window.__vantrelHost, answer: JSON.parse(text) }));
</script>)html";

// Filled by the signal handlers while run() spins the main loop, and read by the test once it has
// returned. The handlers get its address as their user data, so it has to outlive the application.
struct Observed {
    std::vector<std::string> violations;
    std::optional<json> rendered;
    std::optional<json> remote;
    bool start_page_finished = false;
    int width = 0, height = 0;
    std::string title;
    bool resizable = false, decorated = false;
    int icon_edge = 0;
    platform::MainWindow* window = nullptr;
};

// Steers the run by the kind of report the page sends: "rendered" saves the window's state and
// loads the remote page, "remote" saves that page's answer and closes the window, and "violation"
// closes it at once. Other kinds are ignored.
void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& observed = *static_cast<Observed*>(data);
    // jsc_value_to_string hands over an allocated copy, which is freed as soon as the parser has
    // built its own value from it.
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    json message = json::parse(text, nullptr, false);
    g_free(text);
    const std::string kind = message.value("kind", "");
    if (kind == "violation") {
        // Nothing more to learn once the policy has blocked something.
        observed.violations.push_back(message["detail"]);
        gtk_window_close(observed.window->window());
    } else if (kind == "rendered") {
        observed.rendered = message["detail"];
        // The window's properties are read here, while it is still open, because the checks run
        // only after it has been closed.
        GtkWindow* window = observed.window->window();
        gtk_window_get_size(window, &observed.width, &observed.height);
        observed.title = gtk_window_get_title(window);
        observed.resizable = gtk_window_get_resizable(window);
        observed.decorated = gtk_window_get_decorated(window);
        // The pixbuf still belongs to the window, so it is not released here. Without an icon
        // icon_edge stays 0 and the later check for 32 fails.
        if (GdkPixbuf* icon = gtk_window_get_icon(window)) observed.icon_edge = gdk_pixbuf_get_width(icon);
        // The markup comes from memory and the last argument only gives it an address, so no
        // server has to listen there. That address is what makes the host see a remote origin.
        webkit_web_view_load_html(observed.window->web_view(), remote_page, "http://127.0.0.1:9/remote");
    } else if (kind == "remote") {
        observed.remote = message["detail"];
        gtk_window_close(observed.window->window());
    }
}

// Compares the whole address, so the remote page that finishes loading later in the same view
// cannot set the flag.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_FINISHED && uri != nullptr && std::string(uri) == "vantrel-desktop://app/") {
        static_cast<Observed*>(data)->start_page_finished = true;
    }
}

TEST(DesktopWindow, ShowsTheStartPageUnderItsPolicyAnswersTheBridgeAndEndsWithZeroWhenClosed) {
    ASSERT_TRUE(g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr)
        << "this test needs a display: run it under xvfb-run";
    Observed observed;
    // Armed in the set-up callback, once there is a window to act on. It keeps a page that never
    // reports from hanging the test, and timed_out() tells that ending from a normal close.
    platform::WindowTimeout timeout(90);

    auto builder = assemble_application();
    builder.service(platform::Service{
        "probe",
        probe_script,
        {{"caller", [&](platform::Invocation invocation, platform::Reply reply) {
              // Answers with the caller as the host classified it, so the page's own report shows
              // which origin, window and address the host attributed to it.
              const auto& caller = invocation.caller;
              reply.resolve({{"origin", caller.origin == platform::OriginContext::local ? "local" : "remote"},
                             {"window", caller.window_label},
                             {"url", caller.url}});
          }}}});
    // Answered from a worker thread: the reply must find its way back to the UI thread.
    builder.command("probe_echo", [](platform::Invocation invocation, platform::Reply reply) {
        // The arguments and the reply are copied into the task, since the handler's own parameters
        // are gone once it returns and the worker may run later than that.
        invocation.app.executor().post([args = invocation.args, reply](std::stop_token) { reply.resolve(args); });
    });
    // Runs inside run(), when the window already exists. The probe channel has to be ready before
    // the page reports, or its messages would have no receiver.
    builder.setup([&](platform::Application& app) -> platform::Status {
        observed.window = app.main_window();
        WebKitUserContentManager* manager = observed.window->content_manager();
        // The part after "::" must equal the name registered below and the one the page scripts
        // post to. Connecting before registering leaves no moment in which a message could arrive
        // unheard.
        g_signal_connect(manager, "script-message-received::windowProbe", G_CALLBACK(on_probe_message), &observed);
        webkit_user_content_manager_register_script_message_handler(manager, "windowProbe");
        g_signal_connect(observed.window->web_view(), "load-changed", G_CALLBACK(on_load_changed), &observed);
        timeout.arm(*observed.window);
        return {};
    });

    // Values already in the environment are left alone by the application, as the next test shows,
    // so they are cleared first. Otherwise the checks after build() might see the caller's
    // settings, or those another test left in this process.
    g_unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    for (const auto& setting : platform::current_environment()) {
        // Settings have the form NAME=value, and only the name may be passed on: "JSC_useDFGJIT=0"
        // is cut at the "=" to "JSC_useDFGJIT".
        if (setting.starts_with("JSC_")) g_unsetenv(setting.substr(0, setting.find('=')).c_str());
    }
    // The predicate grants the probe service's commands and no other plugin's, and it ignores the
    // caller. The remote page's call to plugin:probe|caller is therefore answered too, which lets
    // the test see the origin it was given.
    auto context = build_desktop_context(
        compiled_configuration(), embedded_interface(),
        [](std::string_view key, const platform::Caller&) { return key.starts_with("plugin:probe|"); });
    ASSERT_TRUE(context.ok()) << context.error();
    auto application = std::move(builder).build(std::move(context->platform));
    ASSERT_TRUE(application.ok()) << application.error();
    // Checked between build() and run() because a web process inherits its environment when it
    // starts: a variable set later would not reach it.
    EXPECT_STREQ(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    // What the web process starts with: no JavaScript JIT.
    EXPECT_STREQ(g_getenv("JSC_useJIT"), "0");
    // Blocks until the window closes. All the reports from the pages arrive during this call.
    auto status = (*application)->run();

    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, 0);
    // Comes before the checks on the reports because a violation closes the window early. The
    // reports would then be missing too, and their absence would hide the cause.
    ASSERT_TRUE(observed.violations.empty()) << "policy violation: " << observed.violations.front();
    ASSERT_FALSE(timeout.timed_out()) << "the start page never rendered";
    EXPECT_TRUE(observed.start_page_finished);

    EXPECT_EQ(observed.title, "Vantrel Test");
    EXPECT_EQ(observed.width, 800);
    EXPECT_EQ(observed.height, 600);
    EXPECT_TRUE(observed.resizable);
    EXPECT_TRUE(observed.decorated);
    EXPECT_EQ(observed.icon_edge, 32);

    ASSERT_TRUE(observed.rendered.has_value());
    const json& page = *observed.rendered;
    EXPECT_FALSE(page["heading"].get<std::string>().empty());
    EXPECT_EQ(page["title"], "Vantrel Test");
    EXPECT_EQ(page["path"], "/");
    // In the order of the calls in the page script, as Promise.all keeps it whichever answer comes
    // first. "absent" passes the predicate but has no handler, while plugin:window|close is
    // stopped by the predicate, hence the two different refusals.
    const json expected_answers = json::array({
        {{"ok", true}, {"value", {{"n", 1}, {"text", "é"}}}},
        {{"ok", false}, {"error", "Command nope not found"}},
        {{"ok", true}, {"value", {{"origin", "local"}, {"window", "main"}, {"url", "vantrel-desktop://app/"}}}},
        {{"ok", false}, {"error", "Command plugin:probe|absent is not available in this host"}},
        {{"ok", false}, {"error", "Command plugin:window|close not allowed by ACL"}},
    });
    EXPECT_EQ(page["answers"], expected_answers);
    // After pushState the host sees the new address, query included, and must still count it as
    // local although "100%" is not valid percent-encoding.
    const json after_push = {
        {"ok", true}, {"value", {{"origin", "local"}, {"window", "main"}, {"url", "vantrel-desktop://app/?q=100%"}}}};
    EXPECT_EQ(page["afterPush"], after_push);

    ASSERT_TRUE(observed.remote.has_value());
    EXPECT_EQ((*observed.remote)["bridge"], "undefined");
    // The window is still "main", since the remote page was loaded into the same web view. Only
    // the origin and the address differ from the start page's answer.
    const json remote_answer = {
        {"ok", true}, {"value", {{"origin", "remote"}, {"window", "main"}, {"url", "http://127.0.0.1:9/remote"}}}};
    EXPECT_EQ((*observed.remote)["answer"], remote_answer);
}

TEST(DesktopWindow, ASetUpFailureEndsTheRunWithItsDescriptionAndTheUsersRendererAndScriptEngineChoicesStand) {
    ASSERT_TRUE(g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr)
        << "this test needs a display: run it under xvfb-run";
    // TRUE replaces a value that is already there, such as the "1" an earlier build() in this
    // process may have left.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", TRUE);
    // A user who sets any of JavaScriptCore's options decides about its JIT too.
    g_unsetenv("JSC_useJIT");
    g_setenv("JSC_useDFGJIT", "0", TRUE);
    bool window_existed = false;
    auto builder = assemble_application();
    builder.setup([&](platform::Application& app) -> platform::Status {
        // Records whether set-up already gets a finished window, which the other tests' callbacks
        // rely on when they connect their signals.
        window_existed = app.main_window() != nullptr && app.main_window()->window() != nullptr;
        // The failure surfaces as the result of run(), not of build(), with "Failed to setup app:
        // " put before this text.
        return platform::fail("no updater today");
    });
    auto context = build_desktop_context(compiled_configuration(), embedded_interface(), {});
    ASSERT_TRUE(context.ok()) << context.error();
    auto application = std::move(builder).build(std::move(context->platform));
    ASSERT_TRUE(application.ok()) << application.error();
    EXPECT_STREQ(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
    EXPECT_EQ(g_getenv("JSC_useJIT"), nullptr);

    auto status = (*application)->run();
    EXPECT_TRUE(window_existed);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Failed to setup app: no updater today");
}

// Runs the real executable as a child process, once per case, with the display and server
// variables changed in the child's environment alone.
TEST(DesktopExecutable, RefusesToStartWithoutADisplayOrWhenAskedToLoadADevelopmentServer) {
    struct Case {
        const char* what;
        std::vector<const char*> unset;
        std::vector<std::pair<const char*, const char*>> set;
        // Compared as a prefix. The first case leaves the reason after the colon open, while the
        // second runs through the newline and so pins the whole line.
        std::string error_line_start;
    };
    const std::vector<Case> cases = {
        {"without a display", {"DISPLAY", "WAYLAND_DISPLAY"}, {}, "Vantrel Desktop failed to start: "},
        {"asked to load a development server",
         {},
         {{dev_server_variable, "http://127.0.0.1:1420/"}},
         "Vantrel Desktop failed to start: this build shows only its embedded interface and never loads a "
         "development server (VANTREL_DEV_SERVER_URL is set); ./scripts/dev builds one that does\n"},
    };
    for (const auto& c : cases) {
        // A private copy of the environment. The g_environ functions may reallocate the array and
        // return the new one, so each result has to be assigned back.
        gchar** environment = g_get_environ();
        for (const char* name : c.unset) environment = g_environ_unsetenv(environment, name);
        for (const auto& [name, value] : c.set) environment = g_environ_setenv(environment, name, value, TRUE);
        gchar* argv[] = {const_cast<gchar*>(VANTREL_DESKTOP_EXECUTABLE), nullptr};
        gchar* standard_error = nullptr;
        gint wait_status = 0;
        GError* error = nullptr;
        // Waits for the child to exit. Success means only that it was started; how it ended is in
        // wait_status.
        const bool spawned = g_spawn_sync(nullptr, argv, environment, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                                          nullptr, &standard_error, &wait_status, &error);
        // Released before the assertion, which leaves the function when it fails.
        g_strfreev(environment);
        ASSERT_TRUE(spawned) << error->message;
        const std::string stderr_text = standard_error;
        g_free(standard_error);

        // wait_status is in the form waitpid gives, so the exit code can be read only after making
        // sure that no signal ended the child.
        ASSERT_TRUE(WIFEXITED(wait_status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(wait_status), failed_start_status) << c.what;
        EXPECT_TRUE(stderr_text.starts_with(c.error_line_start)) << c.what << ": " << stderr_text;
    }
}

}  // namespace
}  // namespace vantrel::shell
