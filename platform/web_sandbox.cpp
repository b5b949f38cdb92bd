#include "platform/web_sandbox.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>

#include "platform/process.h"
#include "platform/terminal_text.h"

namespace vantrel::platform {
namespace {

std::optional<long> read_switch(const char* file) {
    std::ifstream stream(file);
    long value = 0;
    // A file that is absent or does not begin with a number gives nullopt, which
    // web_sandbox_obstacle does not count as an obstacle.
    if (!(stream >> value)) return std::nullopt;
    return value;
}

bool is_executable(const char* program) { return ::access(program, X_OK) == 0; }

// The first line of a program's error stream, kept to one line that is safe
// to print.
std::string first_line(const std::string& text) {
    constexpr std::size_t longest = 300;
    std::string line = text.substr(0, text.find('\n'));
    if (line.starts_with("bwrap: ")) line.erase(0, 7);
    if (line.size() > longest) return escaped_for_terminal(line.substr(0, longest)) + "…";
    return escaped_for_terminal(line);
}

// WebKit runs the web process unsandboxed when this is set to anything but "0".
bool sandbox_turned_off(const char* setting) { return setting != nullptr && std::string_view(setting) != "0"; }

}  // namespace

std::optional<std::string> web_sandbox_obstacle(const WebSandboxSettings& settings) {
    if (settings.turned_off_in_environment) {
        return std::string(sandbox_switch) + " is set in the environment (WebKit then starts no sandbox)";
    }
    if (!settings.bubblewrap_installed) {
        return std::string("bubblewrap is not installed (") + bubblewrap_program + ", Debian package bubblewrap)";
    }
    if (!settings.dbus_proxy_installed) {
        return std::string("xdg-dbus-proxy is not installed (") + dbus_proxy_program +
               ", Debian package xdg-dbus-proxy)";
    }
    // A socket's address holds at most 107 bytes; WebKit does not check that
    // its proxy's sockets fit, and the web process then fails to start.
    constexpr std::size_t longest_socket_path = 107;
    constexpr std::string_view longest_socket_name = "/webkitgtk/a11y-proxy-XXXXXX";
    if (settings.runtime_folder.size() + longest_socket_name.size() > longest_socket_path) {
        return "the D-Bus proxy's sockets would not fit a socket address under " +
               escaped_for_terminal(settings.runtime_folder) + " (a shorter XDG_RUNTIME_DIR avoids it)";
    }
    // Run by root, bubblewrap needs no user namespace: the others are made
    // with root's own rights, whatever these switches say.
    if (settings.privileged) return std::nullopt;
    if (settings.max_user_namespaces && *settings.max_user_namespaces <= 0) {
        return "user namespaces are turned off (sysctl user.max_user_namespaces = " +
               std::to_string(*settings.max_user_namespaces) + ")";
    }
    if (settings.unprivileged_userns_clone && *settings.unprivileged_userns_clone == 0) {
        return "unprivileged user namespaces are turned off (sysctl kernel.unprivileged_userns_clone = 0)";
    }
    return std::nullopt;
}

// The order matters. A trial out of time comes first, since its wait status may only show our own
// kill; exit status 0 counts as success even with text on the error stream; bubblewrap's own words
// are preferred to a bare signal or status number.
std::optional<std::string> web_sandbox_trial_obstacle(const SandboxTrialOutcome& outcome) {
    if (!outcome.finished) return "bubblewrap did not finish setting up a trial sandbox in time";
    if (WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) == 0) return std::nullopt;
    const std::string said = first_line(outcome.error_output);
    if (!said.empty()) return "bubblewrap cannot set up a sandbox here: " + said;
    if (WIFSIGNALED(outcome.wait_status)) {
        return "bubblewrap's trial run ended by signal " + std::to_string(WTERMSIG(outcome.wait_status));
    }
    return "bubblewrap's trial run failed (exit status " + std::to_string(WEXITSTATUS(outcome.wait_status)) + ")";
}

WebSandboxSettings read_web_sandbox_settings() {
    return WebSandboxSettings{
        .turned_off_in_environment = sandbox_turned_off(std::getenv(sandbox_switch)),
        .bubblewrap_installed = is_executable(bubblewrap_program),
        .dbus_proxy_installed = is_executable(dbus_proxy_program),
        .privileged = ::geteuid() == 0,
        .runtime_folder = g_get_user_runtime_dir(),
        .unprivileged_userns_clone = read_switch("/proc/sys/kernel/unprivileged_userns_clone"),
        .max_user_namespaces = read_switch("/proc/sys/user/max_user_namespaces"),
    };
}

WebSandboxCheck WebSandboxCheck::begin(const WebSandboxSettings& settings, const std::filesystem::path& bubblewrap) {
    WebSandboxCheck check;
    check.obstacle_ = web_sandbox_obstacle(settings);
    if (check.obstacle_) return check;

    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        check.obstacle_ = "cannot start bubblewrap's trial run (no pipe)";
        return check;
    }
    // In a process group of its own, which is stopped as a whole: bubblewrap's
    // child in the new namespaces waits for its parent to set up the user
    // namespace, and stopped alone the parent would leave it waiting for ever
    // (as the namespace's first process it ignores every signal but SIGKILL).
    ProgramStreams streams;
    streams.error = errors[1];
    streams.own_process_group = true;
    const auto started = start_program({bubblewrap,
                                        {"--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc",
                                         "--dev", "/dev", "/bin/true"}},
                                       current_environment(), streams);
    ::close(errors[1]);
    if (!started) {
        ::close(errors[0]);
        check.obstacle_ = "cannot start bubblewrap's trial run: " + started.error();
        return check;
    }
    const pid_t pid = *started;
    check.trial_ = pid;
    check.trial_errors_ = errors[0];
    return check;
}

// The source is left with -1 in both fields, so its destructor neither kills the trial nor closes
// the pipe that now belong here.
WebSandboxCheck::WebSandboxCheck(WebSandboxCheck&& other) noexcept
    : obstacle_(std::move(other.obstacle_)),
      trial_(std::exchange(other.trial_, -1)),
      trial_errors_(std::exchange(other.trial_errors_, -1)) {}

WebSandboxCheck::~WebSandboxCheck() {
    // With a limit of 0 a trial still running is killed and reaped without waiting for it to
    // finish by itself.
    if (trial_ > 0) wait_for_trial(std::chrono::milliseconds(0));
}

Status WebSandboxCheck::finish(std::chrono::milliseconds limit) {
    // After the first call trial_ is -1, so a second call returns the same answer from obstacle_
    // without waiting.
    if (!obstacle_ && trial_ > 0) obstacle_ = web_sandbox_trial_obstacle(wait_for_trial(limit));
    if (obstacle_) return fail(*obstacle_);
    return {};
}

SandboxTrialOutcome WebSandboxCheck::wait_for_trial(std::chrono::milliseconds limit) {
    SandboxTrialOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The error stream ends when bubblewrap and what it started have ended.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{trial_errors_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[512];
        const ssize_t got = ::read(trial_errors_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            outcome.finished = true;
            break;
        }
        if (outcome.error_output.size() < 4096) outcome.error_output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(trial_errors_);
    trial_errors_ = -1;
    if (!outcome.finished) ::kill(-trial_, SIGKILL);
    while (::waitpid(trial_, &outcome.wait_status, 0) < 0 && errno == EINTR) {
    }
    trial_ = -1;
    return outcome;
}

}  // namespace vantrel::platform
