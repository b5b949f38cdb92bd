// The real executable, launched as a desktop launches it, on the test's display
// (Xvfb in CI) and watched and closed from another X client: one instance per
// session bus, a second launch bringing the running window forward with its
// launch token, saying so and ending at once; no launch token nor inspector
// setting passed on to the engine, and no inspector served; the window's icon in each size; each launch on its own,
// leaving nothing running, when the session bus is unreachable, silent or not named; and a window manager's close
// request ending the app with 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/session_bus.h"
#include "tests/support/test_support.h"
#include "tests/support/x_client.h"

namespace vantrel::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::SessionBus;

// A session bus that takes connections and never says a word.
class SilentBus {
public:
    explicit SilentBus(const fs::path& socket_file) : address_("unix:path=" + socket_file.string()) {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_file.c_str(), sizeof address.sun_path - 1);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 16) != 0) {
            ADD_FAILURE() << "cannot listen on " << socket_file << ": " << std::strerror(errno);
        }
    }
    ~SilentBus() { ::close(socket_); }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    const std::string& address() const { return address_; }

private:
    int socket_ = -1;
    std::string address_;
};

using Settings = std::vector<std::pair<std::string, std::string>>;

// One run of the executable with its own data, cache and config folders, the
// given session bus (none named: "") and `settings`, its error stream in a
// file; killed if a test leaves it running.
class Launch {
public:
    Launch(const fs::path& home, const std::string& bus_address, const Settings& settings = {})
        : errors_(home / ("errors-" + std::to_string(++count_))) {
        gchar** environment = g_get_environ();
        for (const auto& [name, folder] :
             {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"}}) {
            environment = g_environ_setenv(environment, name, (home / folder).c_str(), TRUE);
        }
        environment = bus_address.empty()
                          ? g_environ_unsetenv(environment, "DBUS_SESSION_BUS_ADDRESS")
                          : g_environ_setenv(environment, "DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), TRUE);
        for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
            environment = g_environ_unsetenv(environment, name);
        }
        for (const auto& [name, value] : settings) {
            environment = g_environ_setenv(environment, name.c_str(), value.c_str(), TRUE);
        }
        gchar* argv[] = {const_cast<gchar*>(VANTREL_DESKTOP_EXECUTABLE), nullptr};
        const int error_file = ::open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        GError* error = nullptr;
        if (!g_spawn_async_with_fds(nullptr, argv, environment,
                                    GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                                    nullptr, &pid_, -1, -1, error_file, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        ::close(error_file);
        g_strfreev(environment);
    }
    ~Launch() {
        if (exit_status_ || pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    pid_t pid() const { return pid_; }
    std::vector<std::string> error_lines() const { return testing::lines_of(testing::read_file(errors_)); }

    // The exit status once the process has ended within the (generous) limit; -1 for a signal.
    std::optional<int> exit_status(std::chrono::milliseconds limit = 20s) {
        testing::wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            },
            limit);
        return exit_status_;
    }

private:
    static inline int count_ = 0;
    fs::path errors_;
    GPid pid_ = 0;
    std::optional<int> exit_status_;
};

// A process started with the data folder `data`: by a launch, or for one.
struct Started {
    pid_t pid = 0;
    bool engine = false;  // the engine (stand-in or real), which outlives the app by design
    std::vector<std::string> environment;
};

std::vector<Started> started_for(const fs::path& data) {
    const std::string marker = "XDG_DATA_HOME=" + data.string();
    std::vector<Started> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::string command = testing::read_file(entry.path() / "cmdline");
        std::string environment = testing::read_file(entry.path() / "environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        auto variables = testing::lines_of(environment);
        if (std::ranges::find(variables, marker) == variables.end()) continue;
        found.push_back({std::stoi(name), command.find("--release-version") != std::string::npos, variables});
    }
    return found;
}

std::vector<pid_t> engines_for(const fs::path& data) {
    std::vector<pid_t> engines;
    for (const auto& process : started_for(data)) {
        if (process.engine) engines.push_back(process.pid);
    }
    return engines;
}

// The settings in `environment` that a launch keeps to itself: its launch
// tokens, and WebKit's inspector servers.
std::vector<std::string> launch_settings_in(const std::vector<std::string>& environment) {
    std::vector<std::string> kept;
    for (const auto& entry : environment) {
        for (const char* name : {"DESKTOP_STARTUP_ID=", "XDG_ACTIVATION_TOKEN=", "WEBKIT_INSPECTOR_SERVER=",
                                 "WEBKIT_INSPECTOR_HTTP_SERVER="}) {
            if (entry.starts_with(name)) kept.push_back(entry);
        }
    }
    return kept;
}

// The launch tokens and inspector settings that reached processes the launch
// `app` started (its web view's, the engine; an update's relaunch gets the
// engine's environment), by process. (The app's own /proc entry keeps the
// environment it was started with.)
std::vector<std::string> settings_handed_on(const fs::path& data, pid_t app) {
    std::vector<std::string> found;
    for (const auto& process : started_for(data)) {
        if (process.pid == app) continue;
        for (const auto& setting : launch_settings_in(process.environment)) {
            found.push_back(std::to_string(process.pid) + " " + setting);
        }
    }
    return found;
}

// A loopback port that nothing listens on as this is called.
int free_loopback_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(probe);
    return ntohs(address.sin_port);
}

bool something_listens_on(int port) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(client);
    return connected;
}

// Ends whatever engines the launches of a test started (they outlive the app by design).
struct EnginesEnded {
    fs::path data;
    ~EnginesEnded() {
        for (pid_t engine : engines_for(data)) ::kill(engine, SIGTERM);
    }
};

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_getenv("DISPLAY"), nullptr) << "this test needs an X display: run it under xvfb-run";
        ASSERT_TRUE(x.connected());
    }

    // The one window of `launch` once it is shown.
    std::optional<testing::XWindowId> window_of(const Launch& launch) {
        std::vector<testing::XWindowId> windows;
        testing::wait_until([&] { return !(windows = x.windows_of(launch.pid())).empty(); }, 30s);
        if (windows.size() != 1) return std::nullopt;
        return windows.front();
    }

    testing::TempFolder home{"vantrel-single-instance"};
    EnginesEnded engines{home.path() / "data"};
    testing::XClient x;
};

TEST_F(SingleInstance, ASecondLaunchPresentsTheRunningWindowWithItsTokenAndEndsAndAClosedAppLeavesNoClaimBehind) {
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty());

    // Launched with both tokens, as a desktop may: they are its own window's.
    // And from a shell whose profile names WebKit's inspector servers: a
    // window that is not for tests serves neither.
    const int inspector_port = free_loopback_port();
    const int inspector_http_port = free_loopback_port();
    Launch first(home.path(), bus.address(),
                 {{"DESKTOP_STARTUP_ID", "first-launch_TIME1000"},
                  {"XDG_ACTIVATION_TOKEN", "first-launch-token"},
                  {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector_port)},
                  {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector_http_port)}});
    auto window = window_of(first);
    ASSERT_TRUE(window) << "the first launch showed no window";
    std::vector<unsigned long> icon_sizes = x.icon_sizes(*window);
    std::ranges::sort(icon_sizes);
    EXPECT_EQ(icon_sizes, (std::vector<unsigned long>{32, 128, 256}));
    // Its page has connected: the engine is up, and neither it nor the web
    // view's processes got either token or inspector setting.
    const auto discovery = home.path() / "data" / "Vantrel" / "engine.json";
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(discovery); }, 30s));
    EXPECT_EQ(settings_handed_on(home.path() / "data", first.pid()), std::vector<std::string>{});
    EXPECT_FALSE(something_listens_on(inspector_port)) << "the window serves WebKit's inspector";
    EXPECT_FALSE(something_listens_on(inspector_http_port)) << "the window serves WebKit's inspector over HTTP";
    EXPECT_EQ(x.startup_id(*window), "first-launch_TIME1000");
    x.activation_requests();

    // The running window is presented with the second launch's token: on X11
    // the request carries the time from its "_TIME" part.
    struct Case {
        const char* what;
        Settings settings;
        unsigned long timestamp;
    };
    const std::vector<Case> cases = {
        {"DESKTOP_STARTUP_ID", {{"DESKTOP_STARTUP_ID", "second-launch_TIME4242"}}, 4242},
        {"XDG_ACTIVATION_TOKEN", {{"XDG_ACTIVATION_TOKEN", "second-launch_TIME5151"}}, 5151},
        {"neither", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch second(home.path(), bus.address(), c.settings);
        EXPECT_EQ(second.exit_status(), 0);
        std::vector<testing::ActivationRequest> requested;
        EXPECT_TRUE(testing::wait_until([&] {
            auto more = x.activation_requests();
            requested.insert(requested.end(), more.begin(), more.end());
            return !requested.empty();
        }));
        EXPECT_EQ(requested, (std::vector<testing::ActivationRequest>{{*window, c.timestamp}}))
            << "the running window was not brought forward with the launch's token";
        EXPECT_EQ(second.error_lines(),
                  std::vector<std::string>{"Vantrel Test is already running: its window was asked to come forward"});
    }
    EXPECT_EQ(x.windows_of(first.pid()), std::vector<testing::XWindowId>{*window});
    EXPECT_EQ(engines_for(home.path() / "data").size(), 1u);

    // Closed by the window manager, the app ends with 0; started again right
    // away (by a launcher that sets only the activation token), it is the
    // session's first again and shows its window, which GTK gave that token.
    x.close_as_window_manager(*window);
    EXPECT_EQ(first.exit_status(), 0);
    Launch again(home.path(), bus.address(), {{"XDG_ACTIVATION_TOKEN", "again-launch_TIME2000"}});
    auto again_window = window_of(again);
    ASSERT_TRUE(again_window) << "a launch after the app had ended was taken for a second one";
    EXPECT_EQ(x.startup_id(*again_window), "again-launch_TIME2000");
    EXPECT_EQ(settings_handed_on(home.path() / "data", again.pid()), std::vector<std::string>{});
    x.close_as_window_manager(*again_window);
    EXPECT_EQ(again.exit_status(), 0);
}

TEST_F(SingleInstance, WithoutAnAnsweringSessionBusEachLaunchRunsOnItsOwnAndLeavesNothingRunning) {
    SilentBus silent(home.path() / "silent-bus");
    // A session that names no bus: no address, nothing in the runtime folder,
    // where GLib would otherwise start a bus of its own for the display.
    const auto runtime = home.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::vector<std::pair<std::string, std::string>> buses = {
        {"unreachable", "unix:path=" + (home.path() / "no-bus").string()},
        {"silent", silent.address()},
        {"none named", ""},
    };
    for (const auto& [name, address] : buses) {
        SCOPED_TRACE(name);
        Launch first(home.path(), address, {{"XDG_RUNTIME_DIR", runtime.string()}});
        Launch second(home.path(), address, {{"XDG_RUNTIME_DIR", runtime.string()}});
        auto first_window = window_of(first);
        auto second_window = window_of(second);
        ASSERT_TRUE(first_window && second_window) << "a launch showed no window";
        // An engine is up before the windows close, so the engines started are seen and ended afterwards.
        const auto discovery = home.path() / "data" / "Vantrel" / "engine.json";
        ASSERT_TRUE(testing::wait_until([&] { return fs::exists(discovery); }, 30s));
        for (auto* launch : {&first, &second}) EXPECT_FALSE(launch->exit_status(0ms)) << "a launch ended early";
        x.close_as_window_manager(*first_window);
        x.close_as_window_manager(*second_window);
        EXPECT_EQ(first.exit_status(), 0);
        EXPECT_EQ(second.exit_status(), 0);
        // Nothing started by them or for them runs on, but the engine.
        std::vector<std::string> left;
        testing::wait_until([&] {
            left.clear();
            for (const auto& process : started_for(home.path() / "data")) {
                if (process.engine) continue;
                const std::string name = testing::read_file("/proc/" + std::to_string(process.pid) + "/comm");
                left.push_back(name.substr(0, name.find('\n')));
            }
            return left.empty();
        });
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vantrel::shell
