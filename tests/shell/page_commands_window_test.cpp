// The page-to-host path in the real window under a display (Xvfb in CI): the
// start page reaches engine_connect and the granted commands through
// window.__vantrelHost, is refused everything else, and link clicks that leave
// the page go to the desktop's default browser. A page of another origin in
// the same window gets no host object and no engine token.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <set>

#include <nlohmann/json.hpp>

#include "platform/executor.h"
#include "platform/process.h"
#include "platform/window/main_window.h"
#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "shell/permissions.h"
#include "shell/startup.h"
#include "tests/support/test_support.h"
#include "tests/support/test_window_context.h"

namespace vantrel::shell {
namespace {

using nlohmann::json;

// Runs in the start page before its own scripts: calls the host, clicks
// links, and reports everything through plugin:probe|report.
constexpr const char* probe_script = R"js((() => {
  if (location.pathname !== '/') return;
  window.addEventListener('DOMContentLoaded', async () => {
    const host = window.__vantrelHost;
    const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
    const answers = {};
    for (const [name, command, args] of [
      ['connect', 'engine_connect'],
      ['unknown', 'engine_disconnect', {}],
      ['name', 'plugin:app|name', {}],
      ['version', 'plugin:app|version', {}],
      ['identifier', 'plugin:app|identifier', {}],
      ['title', 'plugin:window|title', {}],
      ['setTitle', 'plugin:window|set_title', { value: 'x' }],
      ['close', 'plugin:window|close', {}],
      ['check', 'plugin:updater|check', {}],
      ['openPath', 'plugin:opener|open_path', { path: '/tmp' }],
      ['openFile', 'plugin:opener|open_url', { url: 'file:///etc/passwd' }],
      ['notProvided', 'plugin:tray|new', {}],
    ]) {
      answers[name] = await settle(host.invoke(command, args));
    }

    // Whether the host took each click out of the window; the last listener
    // keeps every click from navigating the test page.
    const clicks = {};
    let current = '';
    window.addEventListener('click', (event) => {
      clicks[current] = event.defaultPrevented;
      event.preventDefault();
    });
    const click = (name, attributes, init = {}, inner = false) => {
      current = name;
      const anchor = document.createElement('a');
      for (const [key, value] of Object.entries(attributes)) anchor.setAttribute(key, value);
      const span = anchor.appendChild(document.createElement('span'));
      document.body.appendChild(anchor);
      if (name === 'handledByPage') anchor.addEventListener('click', (event) => event.preventDefault());
      (inner ? span : anchor).dispatchEvent(
        new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, button: 0, ...init }));
      anchor.remove();
    };
    click('blankHttps', { href: 'https://vantreltest.com/docs?from=desktop&x=1', target: '_blank' });
    click('ctrlHttp', { href: 'http://127.0.0.1:9/page' }, { ctrlKey: true });
    click('nestedShift', { href: 'https://vantreltest.com/nested' }, { shiftKey: true }, true);
    click('plainHttps', { href: 'https://vantreltest.com/plain' });
    click('inPage', { href: '/settings/development', target: '_blank' });
    click('ftp', { href: 'ftp://example.com/file', target: '_blank' });
    click('noAddress', { target: '_blank' });
    click('meta', { href: 'https://vantreltest.com/meta', target: '_blank' }, { metaKey: true });
    click('alt', { href: 'https://vantreltest.com/alt', target: '_blank' }, { altKey: true });
    click('middle', { href: 'https://vantreltest.com/middle', target: '_blank' }, { button: 1 });
    click('handledByPage', { href: 'https://vantreltest.com/handled', target: '_blank' });

    await host.invoke('plugin:probe|report', { answers, clicks });
  });
})();)js";

// A page from elsewhere in the same window: it has no host object, and a raw
// message on the bridge's channel does not get the engine's token.
constexpr const char* remote_page = R"html(<script>
  const channel = window.webkit.messageHandlers.vantrelHost;
  const send = (command, args) => channel.postMessage(JSON.stringify({ command, args })).then(JSON.parse);
  send('engine_connect', {}).then((answer) =>
    send('plugin:probe|report', { remote: { bridge: typeof window.__vantrelHost, connect: answer } }));
</script>)html";

// Kills the stand-in it was given the id of.
struct EngineProcess {
    // Zero or less means there is nothing to stop. The check matters because kill() with 0 would
    // signal the test's whole process group.
    int pid = 0;
    ~EngineProcess() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

// Sets up a fake desktop browser and a running engine, then lets two pages report in turn from one
// window: the start page first, the remote page second. The event loop has ended by the time the
// answers, clicks and browser records are compared.
TEST(EngineWindow, ThePageReachesTheEngineAndTheGrantedCommandsAndLinksLeaveTheWindow) {
    // Either display variable will do. Checked first, so without a display the test ends before it
    // starts a process.
    ASSERT_TRUE(g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr)
        << "this test needs a display: run it under xvfb-run";
    ASSERT_FALSE(std::string(VANTREL_NODE_EXECUTABLE).empty()) << "Node.js not found";

    // Declared before everything that uses a path in it, so it is destroyed after them.
    testing::TempFolder temp;
    auto data = temp.path() / "data";
    auto opened = temp.path() / "opened.txt";
    testing::ScopedEnvironment data_home("XDG_DATA_HOME", data.string());
    // The browser script appends its URL to the file this names, so the variable has to reach the
    // browser through the environment of the process that launches it.
    testing::ScopedEnvironment record("VANTREL_TEST_RECORD", opened.string());
    // The desktop's files are looked up where GLib placed the user's folders
    // for this process (the window tests' temporary folder).
    const std::filesystem::path desktop_data = g_get_user_data_dir();
    // Two folders are needed: the browser's desktop entry goes under data, the list that makes it
    // the default under config.
    const std::filesystem::path desktop_config = g_get_user_config_dir();

    // The default browser, as the desktop's files declare it: records the URLs
    // it gets, and beside them the launch tokens it got.
    auto browser = temp.path() / "browser";
    // This path is written into the script itself, unlike the record of URLs, which the script
    // finds through its environment.
    const auto tokens = temp.path() / "tokens.txt";
    // Each launch adds one line to each file. The second has the form "id|token"; an unset
    // variable leaves its side empty, so a launch with neither still writes "|" and is counted.
    testing::write_file(browser,
                        "#!/bin/sh\necho \"$1\" >> \"$VANTREL_TEST_RECORD\"\necho "
                        "\"${DESKTOP_STARTUP_ID-}|${XDG_ACTIVATION_TOKEN-}\" >> '" +
                            tokens.string() + "'\n");
    // The desktop entry names the script as its program, so it needs the execute bit, which
    // writing the file does not promise.
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    // %u hands the script one URL as $1. StartupNotify=true asks the launcher for a startup id,
    // which the last checks of this test rely on.
    testing::write_file(desktop_data / "applications" / "vantrel-test-browser.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + browser.string() +
                            " %u\nStartupNotify=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    // The application's own launch tokens, which are its window's alone.
    testing::ScopedEnvironment startup_id("DESKTOP_STARTUP_ID", "window-launch_TIME99");
    // Both values contain "window-launch", the text searched for at the end in what the browser
    // received.
    testing::ScopedEnvironment activation_token("XDG_ACTIVATION_TOKEN", "window-launch-token");
    // Ties both schemes to the entry above by its file name, so the two names must stay equal.
    testing::write_file(desktop_config / "mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/http=vantrel-test-browser.desktop\n"
                        "x-scheme-handler/https=vantrel-test-browser.desktop\n");

    // A production engine already running.
    ASSERT_TRUE(platform::start_detached_process(VANTREL_NODE_EXECUTABLE,
                                                 {VANTREL_STANDIN_DIR "/index.js", "--release-version", "test"},
                                                 platform::current_environment()));
    auto discovery_file = data / "Vantrel" / "engine.json";
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(discovery_file); }));
    // Kept for the whole test: the address and token the page receives are compared with the ones
    // in here.
    json discovery = json::parse(testing::read_file(discovery_file));
    EngineProcess engine{discovery["processId"].get<int>()};

    // Filled by the first report, from the start page. An empty value is also how the handler
    // below tells the two reports apart.
    std::optional<json> report;
    // Filled by the second report, from the remote page, and empty if that page did not get
    // through.
    std::optional<json> remote;
    // The probe's handler is written before a window exists, so it refers to this holder, which
    // the setup step fills.
    struct Watch {
        platform::MainWindow* window = nullptr;
    } watch;
    // Only takes effect once armed in the setup step. It ends a run whose page stays silent, and
    // timed_out() tells that apart from a normal close.
    platform::WindowTimeout timeout(90);
    auto builder = assemble_application();
    // Adds a service named "probe", whose script is the start page's probe and whose one command
    // both pages report through.
    builder.service(platform::Service{
        "probe", probe_script, {{"report", [&](platform::Invocation invocation, platform::Reply reply) {
                                     // Answered before anything else, because the steps below
                                     // replace the page or close the window that is waiting for
                                     // the reply.
                                     reply.resolve(nullptr);
                                     // First call: keep the start page's results and go on to the
                                     // remote page. Second call: keep its results and finish.
                                     if (!report) {
                                         report = invocation.args;
                                         // Queued behind the reply, so the start page has its answer before it goes.
                                         platform::post_to_ui([&watch] {
                                             // The last argument is the page's base address. It
                                             // gives the inline HTML an http origin, which makes
                                             // it a remote page to the host without a server
                                             // having to answer there.
                                             webkit_web_view_load_html(watch.window->web_view(), remote_page,
                                                                       "http://127.0.0.1:9/remote");
                                         });
                                     } else {
                                         remote = invocation.args["remote"];
                                         // Closing the window ends run(), and the checks after it
                                         // can begin.
                                         gtk_window_close(watch.window->window());
                                     }
                                 }}}});
    // Gets the built application, so the main window can be handed to the handler and the timeout
    // before the page reports.
    builder.setup([&](platform::Application& app) -> platform::Status {
        watch.window = app.main_window();
        timeout.arm(*watch.window);
        return {};
    });
    // Puts the probe's command in front of the real permission check. The caller is not looked at
    // for that one key, so the remote page can report too, while "plugin:window|close" still goes
    // to the table.
    auto context = build_desktop_context(
        compiled_configuration(), embedded_interface(), [](std::string_view key, const platform::Caller& caller) {
            return key == "plugin:probe|report" || is_command_allowed(page_permissions(), key, caller);
        });
    ASSERT_TRUE(context.ok()) << context.error();
    auto application = std::move(builder).build(std::move(context->platform));
    ASSERT_TRUE(application.ok()) << application.error();
    // Blocks until the window closes. Both reports arrive during this call.
    auto status = (*application)->run();

    ASSERT_TRUE(status.ok()) << status.error();
    // Checked before the reports are read, so a silent page fails with this message and not with a
    // missing value.
    ASSERT_FALSE(timeout.timed_out()) << "the page never reported";
    ASSERT_TRUE(report.has_value());
    const json& answers = (*report)["answers"];
    // These two build the same shapes as settle() in the probe script, so whole answers can be
    // compared at once.
    auto refused = [](const std::string& message) { return json{{"ok", false}, {"error", message}}; };
    auto answered = [](json value) { return json{{"ok", true}, {"value", std::move(value)}}; };

    EXPECT_EQ(
        answers["connect"],
        answered({{"address", discovery["address"]}, {"buildType", "production"}, {"token", discovery["token"]}}));
    EXPECT_EQ(
        answers["connect"]["value"].dump(),
        json({{"address", discovery["address"]}, {"buildType", "production"}, {"token", discovery["token"]}}).dump())
        << "members in the order address, buildType, token";
    // A name without the plugin prefix that has no handler is reported as not found, not as a
    // permission refusal.
    EXPECT_EQ(answers["unknown"], refused("Command engine_disconnect not found"));
    EXPECT_EQ(answers["name"], answered("Vantrel Test"));
    EXPECT_EQ(answers["version"], answered("0.1.0-build.7+569be990e358"));
    EXPECT_EQ(answers["identifier"], answered("com.vantreltest.desktop"));
    EXPECT_EQ(answers["title"], answered("Vantrel Test"));
    // The window service does answer "title", so this shows that permission is given by command
    // and not by service.
    EXPECT_EQ(answers["setTitle"], refused("Command plugin:window|set_title not allowed by ACL"));
    EXPECT_EQ(answers["close"], refused("Command plugin:window|close not allowed by ACL"));
    EXPECT_EQ(answers["check"], refused("Command plugin:updater|check not allowed by ACL"));
    EXPECT_EQ(answers["openPath"], refused("Command plugin:opener|open_path not allowed by ACL"));
    // The command open_url is granted, so this refusal comes from the check on the address and its
    // wording differs from the ones above.
    EXPECT_EQ(answers["openFile"], refused("Not allowed to open url file:///etc/passwd"));
    // This command is in the permission table, so it passes the check and fails only because the
    // host has no such service.
    EXPECT_EQ(answers["notProvided"], refused("Command plugin:tray|new is not available in this host"));

    ASSERT_TRUE(remote.has_value());
    // The two halves are separate: the page lacks the host object, and a message sent straight to
    // the channel is refused as well.
    EXPECT_EQ(
        *remote,
        json({{"bridge", "undefined"},
              {"connect", {{"ok", false}, {"error", "Command engine_connect is not available to remote pages"}}}}));

    // True means the click's default was already prevented when the last listener saw it.
    // "handledByPage" is true through the page's own listener, so it must be missing from the
    // browser's URLs below.
    const json expected_clicks = {
        {"blankHttps", true}, {"ctrlHttp", true}, {"nestedShift", true},   {"plainHttps", false},
        {"inPage", false},    {"ftp", false},     {"noAddress", false},    {"meta", false},
        {"alt", false},       {"middle", false},  {"handledByPage", true},
    };
    EXPECT_EQ((*report)["clicks"], expected_clicks);

    // Exactly the three intercepted links reached the browser.
    const std::set<std::string> expected_urls = {"https://vantreltest.com/docs?from=desktop&x=1",
                                                 "http://127.0.0.1:9/page", "https://vantreltest.com/nested"};
    // The browser runs as separate processes that may still be writing after the window has
    // closed, so the records are polled.
    ASSERT_TRUE(testing::wait_until([&] { return testing::lines_of(testing::read_file(opened)).size() >= 3; }))
        << testing::read_file(opened);
    auto lines = testing::lines_of(testing::read_file(opened));
    // Compared as a set because the three launches may finish in any order.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected_urls);
    // Catches a link opened twice: four lines with one repeated would still make a set of three.
    EXPECT_EQ(lines.size(), 3u);
    // Each browser launch got a startup id of its own from the display, never
    // the application's tokens.
    ASSERT_TRUE(testing::wait_until([&] { return testing::lines_of(testing::read_file(tokens)).size() >= 3; }));
    for (const auto& line : testing::lines_of(testing::read_file(tokens))) {
        // Takes the part before the bar: "abc|xyz" gives "abc", while "|xyz" gives an empty id and
        // fails the next check.
        const std::string startup_id = line.substr(0, line.find('|'));
        EXPECT_FALSE(startup_id.empty()) << line;
        // Searches the whole line, so it covers both the startup id and the activation token.
        EXPECT_EQ(line.find("window-launch"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace vantrel::shell
