#pragma once
// Whether the window's web process can run in WebKit's sandbox on this machine
// (Linux: bubblewrap for the namespaces, xdg-dbus-proxy for the buses), found
// out before the first web process starts. WebKit runs both from fixed paths
// and aborts the whole application when either fails to start, so a machine
// where they cannot work must be recognised beforehand:
//
//   WebSandboxCheck check = WebSandboxCheck::begin(read_web_sandbox_settings());
//   ...                                  // other start-up work; the trial runs meanwhile
//   Status usable = check.finish();      // an error: why the page runs without it
//
// The decisions are pure functions of what was read (web_sandbox_obstacle,
// web_sandbox_trial_obstacle); reading the machine and the trial run are the
// effects around them.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace vantrel::platform {

// Where WebKit runs them from (Debian's build); nothing else is looked up.
inline constexpr const char* bubblewrap_program = "/usr/bin/bwrap";
inline constexpr const char* dbus_proxy_program = "/usr/bin/xdg-dbus-proxy";

// WebKit's own switch: set to anything but "0", it runs the web process
// without the sandbox.
inline constexpr const char* sandbox_switch = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

struct WebSandboxSettings {
    bool turned_off_in_environment = false;  // sandbox_switch set
    bool bubblewrap_installed = false;
    bool dbus_proxy_installed = false;
    // Running with the effective user id 0: bubblewrap then makes its
    // namespaces without a user namespace, whatever the switches below say.
    bool privileged = false;
    // Where WebKit makes the D-Bus proxy's sockets, in its folder webkitgtk:
    // $XDG_RUNTIME_DIR, else the user's cache folder.
    std::string runtime_folder;
    // The kernel switches, each absent where this kernel has none.
    std::optional<long> unprivileged_userns_clone;  // /proc/sys/kernel/unprivileged_userns_clone (Debian's patch)
    std::optional<long> max_user_namespaces;        // /proc/sys/user/max_user_namespaces
};

// How bubblewrap's trial run ended.
struct SandboxTrialOutcome {
    bool finished = false;  // false: it did not end within its time and was stopped
    int wait_status = 0;
    std::string error_output;  // what it wrote to its error stream
};

// Why these settings rule the sandbox out (the switch above first, whatever
// else holds), as one line for the user; nullopt when only a trial run can tell.
std::optional<std::string> web_sandbox_obstacle(const WebSandboxSettings& settings);

// Why the trial run shows that bubblewrap cannot set up a sandbox here (a
// container that forbids namespaces, a security module); nullopt when it could.
// Like every obstacle, one line that is safe to print: the outside text in it
// (bubblewrap's words, the runtime folder) is escaped (platform/terminal_text.h).
std::optional<std::string> web_sandbox_trial_obstacle(const SandboxTrialOutcome& outcome);

// This machine's settings.
WebSandboxSettings read_web_sandbox_settings();

// Runs `bubblewrap` around a program that does nothing, in every namespace it
// can make (--unshare-all, with /proc and /dev mounted): at least what WebKit
// asks for the web process, which gets new mount, process, network and UTS
// namespaces (and a user namespace unless run by root) but shares the IPC
// namespace with the rest of the session.
// begin() returns at once; finish() waits for the trial, at most `limit`, and
// stops it when the time is up; a check destroyed before finish() stops it at
// once. Stopping it ends every process of the trial.
class WebSandboxCheck {
public:
    // Starts the trial only when the settings leave the question open.
    static WebSandboxCheck begin(const WebSandboxSettings& settings,
                                 const std::filesystem::path& bubblewrap = bubblewrap_program);
    ~WebSandboxCheck();
    WebSandboxCheck(WebSandboxCheck&& other) noexcept;
    WebSandboxCheck& operator=(WebSandboxCheck&&) = delete;
    WebSandboxCheck(const WebSandboxCheck&) = delete;
    WebSandboxCheck& operator=(const WebSandboxCheck&) = delete;

    // Success: the page can run sandboxed; otherwise why not, as one line.
    Status finish(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    WebSandboxCheck() = default;
    SandboxTrialOutcome wait_for_trial(std::chrono::milliseconds limit);

    std::optional<std::string> obstacle_;
    pid_t trial_ = -1;
    int trial_errors_ = -1;  // read end of the trial's error stream
};

}  // namespace vantrel::platform
