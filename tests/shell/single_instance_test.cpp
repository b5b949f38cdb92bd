// The real executable, launched as a desktop launches it, on the test's display
// (Xvfb in CI) and watched and closed from another X client: one instance per
// session bus, a second launch bringing the running window forward and ending
// at once; each launch on its own when the session bus is unreachable or
// silent; and a window manager's close request ending the app with 0.
#include <glib.h>
#include <gtest/gtest.h>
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

#include "tests/support/test_support.h"
#include "tests/support/x_client.h"

namespace vantrel::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private session bus, as a desktop session has one.
class SessionBus {
public:
    SessionBus() {
        gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                         const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address"), nullptr};
        int out = -1;
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                                      &pid_, nullptr, &out, nullptr, &error)) {
            ADD_FAILURE() << "dbus-daemon: " << error->message;
            g_error_free(error);
            return;
        }
        FILE* stream = fdopen(out, "r");
        char line[512] = {};
        if (std::fgets(line, sizeof line, stream) != nullptr) address_ = std::string(line, std::strcspn(line, "\n"));
        std::fclose(stream);
    }
    ~SessionBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }

private:
    GPid pid_ = 0;
    std::string address_;
};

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

// One run of the executable with its own data, cache and config folders and
// the given session bus; killed if a test leaves it running.
class Launch {
public:
    Launch(const fs::path& home, const std::string& bus_address) {
        gchar** environment = g_get_environ();
        for (const auto& [name, folder] :
             {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"}}) {
            environment = g_environ_setenv(environment, name, (home / folder).c_str(), TRUE);
        }
        environment = g_environ_setenv(environment, "DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), TRUE);
        environment = g_environ_unsetenv(environment, "DESKTOP_STARTUP_ID");
        gchar* argv[] = {const_cast<gchar*>(VANTREL_DESKTOP_EXECUTABLE), nullptr};
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, argv, environment,
                           GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, &pid_,
                           &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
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
    GPid pid_ = 0;
    std::optional<int> exit_status_;
};

// The engines (stand-in or real) started for the data folder `data`.
std::vector<pid_t> engines_for(const fs::path& data) {
    const std::string marker = "XDG_DATA_HOME=" + data.string();
    std::vector<pid_t> engines;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::string command = testing::read_file(entry.path() / "cmdline");
        std::string environment = testing::read_file(entry.path() / "environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        if (command.find("--release-version") == std::string::npos) continue;
        const auto variables = testing::lines_of(environment);
        if (std::ranges::find(variables, marker) != variables.end()) engines.push_back(std::stoi(name));
    }
    return engines;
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

TEST_F(SingleInstance, ASecondLaunchPresentsTheRunningWindowAndEndsAndAClosedAppLeavesNoClaimBehind) {
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty());

    Launch first(home.path(), bus.address());
    auto window = window_of(first);
    ASSERT_TRUE(window) << "the first launch showed no window";
    // Its page has connected: the engine is up.
    const auto discovery = home.path() / "data" / "Vantrel" / "engine.json";
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(discovery); }, 30s));
    x.activation_requests();

    Launch second(home.path(), bus.address());
    EXPECT_EQ(second.exit_status(), 0);
    std::vector<testing::XWindowId> requested;
    EXPECT_TRUE(testing::wait_until([&] {
        auto more = x.activation_requests();
        requested.insert(requested.end(), more.begin(), more.end());
        return !requested.empty();
    }));
    EXPECT_EQ(requested, std::vector<testing::XWindowId>{*window}) << "the running window was not brought forward";
    EXPECT_EQ(x.windows_of(first.pid()), std::vector<testing::XWindowId>{*window});
    EXPECT_EQ(engines_for(home.path() / "data").size(), 1u);

    // Closed by the window manager, the app ends with 0; started again right
    // away, it is the session's first again and shows its window.
    x.close_as_window_manager(*window);
    EXPECT_EQ(first.exit_status(), 0);
    Launch again(home.path(), bus.address());
    auto again_window = window_of(again);
    ASSERT_TRUE(again_window) << "a launch after the app had ended was taken for a second one";
    x.close_as_window_manager(*again_window);
    EXPECT_EQ(again.exit_status(), 0);
}

TEST_F(SingleInstance, WithoutAnAnsweringSessionBusEachLaunchRunsOnItsOwn) {
    SilentBus silent(home.path() / "silent-bus");
    const std::vector<std::pair<std::string, std::string>> buses = {
        {"unreachable", "unix:path=" + (home.path() / "no-bus").string()},
        {"silent", silent.address()},
    };
    for (const auto& [name, address] : buses) {
        SCOPED_TRACE(name);
        Launch first(home.path(), address);
        Launch second(home.path(), address);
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
    }
}

}  // namespace
}  // namespace vantrel::shell
