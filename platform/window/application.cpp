#include "platform/window/application.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/resource_folder.h"
#include "platform/window/launch_token.h"
#include "platform/window/main_window.h"
#include "platform/window/session_instance.h"

namespace vantrel::platform {
namespace {
constexpr std::size_t worker_count = 4;

GAppLaunchContext* display_launch_context() {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
}

// WebKit serves its remote inspector, and with it the page and every command
// of its bridge, to whoever on this machine reaches the address these name.
constexpr std::array<const char*, 2> inspector_settings = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

bool sets_javascript_engine_options(const Environment& environment) {
    return std::any_of(environment.begin(), environment.end(),
                       [](const std::string& setting) { return setting.starts_with("JSC_"); });
}
}  // namespace

ApplicationBuilder& ApplicationBuilder::service(Service service) {
    services_.push_back(std::move(service));
    return *this;
}

ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
    setup_hooks_.push_back(std::move(hook));
    return *this;
}

ApplicationBuilder& ApplicationBuilder::command(std::string name, CommandHandler handler) {
    commands_.insert_or_assign(std::move(name), std::move(handler));
    return *this;
}

ApplicationBuilder& ApplicationBuilder::one_instance_per_session() {
    one_instance_per_session_ = true;
    return *this;
}

ApplicationBuilder& ApplicationBuilder::web_sandbox_settings(WebSandboxSettings settings) {
    web_sandbox_settings_ = settings;
    return *this;
}

Result<std::unique_ptr<Application>> ApplicationBuilder::build(ApplicationContext context) && {
    const Environment started_with = current_environment();
    // This launch's token is spent on its own window: a program started with it
    // would present it again, and be refused or confuse the launcher.
    // Nor does any program it starts (the engine, the update's relaunch) serve
    // an inspector.
    Environment user_environment =
        without_variables(without_launch_tokens(started_with), {inspector_settings[0], inspector_settings[1]});
    // Only a launch for tests is driven, through the inspector server that
    // WebKitWebDriver names: a normal window serves none, whatever the
    // environment says.
    if (!context.config.window.automation) {
        for (const char* name : inspector_settings) g_unsetenv(name);
    }
    // The web view's helper processes inherit the rest of the environment.
    const std::string token = launch_token(started_with);
    g_unsetenv("XDG_ACTIVATION_TOKEN");
    // WebKitGTK draws blank windows with its DMA-BUF renderer on some GPU and
    // Wayland set-ups; the user's own choice wins. A launch for tests always
    // uses it, whatever the environment says (test machines often disable it
    // by habit): without it WebKit answers a WebDriver screenshot only once the
    // page next changes, which a still page never does. The programs it starts
    // still get the variable as the user set it.
    if (context.config.window.automation) g_unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    else g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // The page's script is small and mostly waits: without JavaScriptCore's JIT
    // the web process holds about 9 MB less, at no measurable cost in time, and
    // offers less to an attacker. A user who sets any JSC_ option tunes the
    // engine alone.
    if (!sets_javascript_engine_options(user_environment)) g_setenv("JSC_useJIT", "0", TRUE);
    g_set_application_name(context.config.name.c_str());
    // The desktop matches a window to its desktop entry by the window class
    // (X11) or the program name as app id (Wayland): both are the identifier,
    // which also names the entry. GTK sets the class while it opens the
    // display, from its --class option or else the capitalised program name.
    std::string program = context.config.identifier;
    std::string class_option = "--class=" + program;
    char* arguments[] = {program.data(), class_option.data(), nullptr};
    char** argv = arguments;
    int argc = 2;
    g_set_prgname(program.c_str());
    // WebKit aborts the whole process when its sandbox cannot start: find out
    // first, while the session bus is reached and the display opens.
    auto sandbox_check = WebSandboxCheck::begin(web_sandbox_settings_.value_or(read_web_sandbox_settings()));
    // Before GTK opens the display: GTK itself talks to the session bus there.
    SessionInstance::never_start_a_bus();
    std::unique_ptr<SessionInstance> instance;
    if (one_instance_per_session_) instance = SessionInstance::connect(token);
    if (!gtk_init_check(&argc, &argv)) {
        return fail("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set to a running server?)");
    }
    g_unsetenv("DESKTOP_STARTUP_ID");
    if (!token.empty()) hand_launch_token_to_display(token);
    return std::unique_ptr<Application>(
        new Application(std::move(context), std::move(user_environment), std::move(services_), std::move(setup_hooks_),
                        std::move(commands_), std::move(instance), sandbox_check.finish()));
}

Application::Application(ApplicationContext context, Environment user_environment, std::vector<Service> services,
                         std::vector<SetupHook> setup_hooks, std::map<std::string, CommandHandler> commands,
                         std::unique_ptr<SessionInstance> instance, Status web_sandbox)
    : context_(std::move(context)),
      user_environment_(std::move(user_environment)),
      resource_folder_(platform::resource_folder()),
      setup_hooks_(std::move(setup_hooks)),
      router_(std::move(services), std::move(commands), context_.permission_check),
      instance_(std::move(instance)),
      web_sandbox_(std::move(web_sandbox)),
      executor_(std::make_unique<Executor>(worker_count)) {}

Application::~Application() { main_window_.reset(); }

AppHandle Application::handle() const {
    return AppHandle(context_.config, resource_folder_, user_environment_, *executor_, display_launch_context);
}

Result<int> Application::run() {
    if (instance_ && !instance_->claim(context_.config.identifier)) instance_.reset();
    if (instance_) {
        instance_->run([this] { start(); },
                       [this] {
                           if (main_window_) main_window_->present();
                       });
        handed_over_ = instance_->handed_over();
        // Gives the identifier back: a launch from now on is the session's
        // first, however long the rest of the way out takes.
        instance_.reset();
        if (handed_over_) return 0;
    } else {
        g_idle_add(
            [](gpointer self) -> gboolean {
                static_cast<Application*>(self)->start();
                return G_SOURCE_REMOVE;
            },
            this);
        gtk_main();
    }
    return outcome_.value_or(0);
}

void Application::start() {
    // Said as the page is about to run, not before: a launch that hands over
    // to the running window runs no page.
    if (!web_sandbox_) {
        std::cerr << context_.config.name << " runs its page without the sandbox: " << web_sandbox_.error()
                  << std::endl;
    }
    auto window = MainWindow::create(context_.config.window, context_.assets, router_, handle(), web_sandbox_.ok(),
                                     [this] { exit(0); });
    if (!window) {
        outcome_ = fail("Failed to setup app: " + window.error());
        quit_loop();
        return;
    }
    main_window_ = std::move(window).value();
    for (auto& hook : setup_hooks_) {
        if (auto status = hook(*this); !status) {
            outcome_ = fail("Failed to setup app: " + status.error());
            quit_loop();
            return;
        }
    }
}

void Application::exit(int status) {
    if (!outcome_) outcome_ = status;
    quit_loop();
}

void Application::quit_loop() {
    if (instance_) instance_->quit();
    else if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace vantrel::platform
