#pragma once
// The window layer: assemble an application, build it, run its event loop.
//
//   ApplicationBuilder builder;
//   builder.service(opener_service)            // services, in registration order
//          .setup([](Application& app) -> Status { ...; return {}; })
//          .command("engine_connect", handler);
//   auto app = std::move(builder).build(std::move(context));   // fails without a display
//   if (!app) fatal(app.error());
//   auto status = (*app)->run();   // returns when the main window is closed
//
// build(): keeps the user's environment less the launch's tokens
// (AppHandle::user_environment, what started programs get;
// platform/window/launch_token.h) and less WebKit's inspector settings
// (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER), which it also
// removes from its own environment unless the window allows automation, so
// that no normal window nor any program it starts serves an inspector; hands
// GTK the token (XDG_ACTIVATION_TOKEN too), then sets
// WEBKIT_DISABLE_DMABUF_RENDERER=1 for the web view unless the user set it; a
// window that allows automation unsets it instead (without the DMA-BUF
// renderer a screenshot of a still page never comes), names the program and the window class after the identifier,
// sets a session bus that no one names aside
// (SessionInstance::never_start_a_bus), opens the display, creates the
// executor; AppHandle::display_launch_context makes the display's launch
// contexts. It also finds out whether the web process can run in WebKit's
// sandbox (platform/web_sandbox.h; the trial runs while the display opens):
// the window's web process always runs in it where it can; where it cannot,
// build() writes one line, "<name> runs its page without the sandbox: <why>",
// and the page runs without it. run(): once the loop is ready it creates the
// main window on the asset origin, then runs the set-up hooks in order (a failure
// there ends run() with "Failed to setup app: <failure>"). Closing the window, or
// exit(), ends the loop; run() then returns the exit status.
//
// one_instance_per_session(): build() connects to the session bus before it
// opens the display (at most about a second) and run() claims the identifier
// there (platform/window/session_instance.h); holding it, it runs GTK's application
// loop instead of gtk_main. When another process of the session
// holds it, run() asks that one to present its window (with this launch's
// token) and returns 0 at once (handed_over()), having created no window and
// run no set-up hook; the running one presents
// its window whenever a later launch hands over, and gives the identifier up
// as its loop ends. Without an answering session bus each launch runs on its own.
//
// Everything here is UI-thread only, except what AppHandle offers.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_handle.h"
#include "platform/application_context.h"
#include "platform/commands.h"
#include "platform/executor.h"
#include "platform/result.h"
#include "platform/web_sandbox.h"

namespace vantrel::platform {

class MainWindow;
class SessionInstance;

class Application;
using SetupHook = std::function<Status(Application&)>;

class Application {
public:
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the event loop until the application ends; the exit status, or why it failed.
    Result<int> run();
    // Ends the event loop with `status` (UI thread).
    void exit(int status);

    // run() found the application running in this session and asked it to
    // present its window.
    bool handed_over() const { return handed_over_; }

    AppHandle handle() const;
    Executor& executor() { return *executor_; }
    const ApplicationConfig& config() const { return context_.config; }
    // The main window once the loop is ready (null before).
    MainWindow* main_window() { return main_window_.get(); }
    // Whether the window's web process runs in WebKit's sandbox.
    bool web_process_sandboxed() const { return web_sandbox_.ok(); }

private:
    friend class ApplicationBuilder;
    Application(ApplicationContext context, Environment user_environment, std::vector<Service> services,
                std::vector<SetupHook> setup_hooks, std::map<std::string, CommandHandler> commands,
                std::unique_ptr<SessionInstance> instance, Status web_sandbox);
    void start();
    void quit_loop();

    ApplicationContext context_;
    Environment user_environment_;
    Result<std::filesystem::path> resource_folder_;
    std::vector<SetupHook> setup_hooks_;
    CommandRouter router_;
    std::unique_ptr<MainWindow> main_window_;
    std::optional<Result<int>> outcome_;
    std::unique_ptr<SessionInstance> instance_;  // null: runs on its own under gtk_main
    bool handed_over_ = false;
    Status web_sandbox_;  // why the page runs without the sandbox, when it does
    // Declared last so it is destroyed (workers joined) before what tasks point at.
    std::unique_ptr<Executor> executor_;
};

class ApplicationBuilder {
public:
    ApplicationBuilder& service(Service service);
    ApplicationBuilder& setup(SetupHook hook);
    ApplicationBuilder& command(std::string name, CommandHandler handler);
    ApplicationBuilder& one_instance_per_session();
    // Tests: decide about the web sandbox from these settings, not this machine's.
    ApplicationBuilder& web_sandbox_settings(WebSandboxSettings settings);

    Result<std::unique_ptr<Application>> build(ApplicationContext context) &&;

private:
    std::vector<Service> services_;
    std::vector<SetupHook> setup_hooks_;
    std::map<std::string, CommandHandler> commands_;
    bool one_instance_per_session_ = false;
    std::optional<WebSandboxSettings> web_sandbox_settings_;
};

}  // namespace vantrel::platform
