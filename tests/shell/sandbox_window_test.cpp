// The web process in WebKit's sandbox, in the real window under a display
// (Xvfb in CI) against the engine stand-in: sandboxed, its view of the file
// system (/proc/<web process>/root) lacks a file placed in the user's home,
// and the sign-in page is drawn. Where the sandbox cannot start (here the
// check is given settings without bubblewrap), one line says why and the same
// page is drawn, its web process seeing the whole file system.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/web_sandbox.h"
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

namespace fs = std::filesystem;

// Reports once the start page offers "Sign in": the engine answered
// engine_connect and setup.status, and the page drew the signed-out view.
constexpr const char* probe_script = R"js((() => {
  if (location.pathname !== '/') return;
  const offered = () => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Sign in');
  const timer = setInterval(() => {
    if (!offered()) return;
    clearInterval(timer);
    window.__vantrelHost.invoke('plugin:probe|report', {});
  }, 100);
})();)js";

// This process's descendants named `name` (command names are cut at 15 characters).
std::set<pid_t> descendants_named(const std::string& name) {
    // Everything is collected before the tree is walked, because /proc need not list a parent
    // before its children.
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
    std::vector<std::pair<pid_t, std::string>> names;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename();
        // Only folders with all-digit names are processes; the rest of /proc is passed over.
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // A command name may itself hold spaces or brackets, so it runs from the first "(" to the
        // last ")": "12 (a) b) S 1" gives "a) b".
        const auto open = text.find('('), close = text.rfind(')');
        // A process that ended since the listing leaves the text empty, and is skipped here.
        if (open == std::string::npos || close == std::string::npos) continue;
        // Skips the bracket and the space after it, so the state and the parent's id come next:
        // from "12 (x) S 1" they are "S" and 1.
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        parents.emplace_back(std::stoi(id), parent);
        names.emplace_back(std::stoi(id), text.substr(open + 1, close - open - 1));
    }
    std::set<pid_t> tree{::getpid()};
    // Repeats until a pass adds nothing. If 30 is a child of 20, 20 a child of this process, and
    // 30 is listed first, the first pass adds 20, the second 30, and the third ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            // insert() reports false for an id already in the set, which is what lets the loop
            // end.
            if (tree.contains(parent) && tree.insert(pid).second) grew = true;
        }
    }
    std::set<pid_t> found;
    for (const auto& [pid, command] : names) {
        if (tree.contains(pid) && command == name) found.insert(pid);
    }
    return found;
}

// Points this process's error stream at a file until finished.
class CapturedErrorStream {
public:
    explicit CapturedErrorStream(const fs::path& file) : file_(file) {
        // Text still buffered belongs to the old stream, so it is written out before descriptor 2
        // changes.
        std::fflush(stderr);
        // Keeps the original stream open under another number, for finish() to put back.
        saved_ = ::dup(2);
        FILE* capture = std::fopen(file.c_str(), "w");
        ::dup2(::fileno(capture), 2);
        // Descriptor 2 is now its own handle on the file, so this one can be closed without ending
        // the capture.
        std::fclose(capture);
    }
    ~CapturedErrorStream() { finish(); }
    // Flushes into the file first, then restores the old stream, then returns all that was
    // captured. A second call, such as the destructor's, only reads the file again.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        return testing::read_file(file_);
    }

private:
    fs::path file_;
    // The original error stream, or -1 once it has been put back.
    int saved_ = -1;
};

// What one run of the window showed. The flags start out false, so a run that stops early claims
// nothing.
struct SignInRun {
    std::string error_output;  // what the application wrote while it was built and ran
    bool sandboxed = false;
    bool sign_in_offered = false;
    // In the file system as the page's web process sees it:
    bool web_process_found = false;
    // Shows that the process's root could be read at all; without it, a missing home file would
    // prove nothing.
    bool sees_system = false;     // /usr
    bool sees_home_file = false;  // the file placed in the user's home
};

// Kills the stand-in it was given the id of.
struct EngineProcess {
    // Zero stands for no process, and must not reach kill(), where it would mean the test's own
    // process group.
    int pid = 0;
    ~EngineProcess() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

// Removes the file it was given.
struct PlacedFile {
    fs::path path;
    ~PlacedFile() {
        // The form of remove() with an error code does not throw on a file system error, as suits
        // a destructor.
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

SignInRun run_sign_in_window(std::optional<platform::WebSandboxSettings> sandbox_settings) {
    SignInRun run;
    testing::TempFolder temp;
    const auto data = temp.path() / "data";
    testing::ScopedEnvironment data_home("XDG_DATA_HOME", data.string());
    // The user's home, as WebKit knows it.
    PlacedFile home_file{fs::path(g_get_home_dir()) / (".vantrel-sandbox-test-" + std::to_string(::getpid()))};
    // The process id in the name keeps test runs going on at the same time from sharing the file.
    testing::write_file(home_file.path, "private\n");

    EXPECT_TRUE(platform::start_detached_process(VANTREL_NODE_EXECUTABLE,
                                                 {VANTREL_STANDIN_DIR "/index.js", "--release-version", "test"},
                                                 platform::current_environment()));
    const auto discovery_file = data / "Vantrel" / "engine.json";
    if (!testing::wait_until([&] { return fs::exists(discovery_file); })) {
        ADD_FAILURE() << "the engine stand-in wrote no discovery file";
        return run;
    }
    EngineProcess engine{nlohmann::json::parse(testing::read_file(discovery_file))["processId"].get<int>()};

    // Web processes that were there before this window opened are noted, so that only new ones are
    // examined.
    const std::set<pid_t> earlier_web_processes = descendants_named("WebKitWebProces");
    platform::MainWindow* window = nullptr;
    platform::WindowTimeout timeout(120);
    auto builder = assemble_application();
    // The inspection happens inside the page's report, while the window is open and its web
    // process is still running.
    builder.service(platform::Service{
        "probe", probe_script, {{"report", [&](platform::Invocation, platform::Reply reply) {
                                     reply.resolve(nullptr);
                                     run.sign_in_offered = true;
                                     for (pid_t pid : descendants_named("WebKitWebProces")) {
                                         if (earlier_web_processes.contains(pid)) continue;
                                         const fs::path root = "/proc/" + std::to_string(pid) + "/root";
                                         // With an error code, a root that cannot be read gives
                                         // false instead of an exception.
                                         std::error_code error;
                                         run.web_process_found = true;
                                         run.sees_system = fs::exists(root / "usr/lib", error);
                                         // relative_path() is needed because joining an absolute
                                         // path would discard the root: /home/u/f would then be
                                         // looked up in the test's own view, not as
                                         // /proc/4321/root/home/u/f.
                                         run.sees_home_file = fs::exists(root / home_file.path.relative_path(), error);
                                     }
                                     // Comes after the inspection, since closing the window ends
                                     // the run.
                                     gtk_window_close(window->window());
                                 }}}});
    builder.setup([&](platform::Application& app) -> platform::Status {
        window = app.main_window();
        run.sandboxed = app.web_process_sandboxed();
        timeout.arm(*window);
        return {};
    });
    if (sandbox_settings) builder.web_sandbox_settings(*sandbox_settings);
    auto context = build_desktop_context(
        compiled_configuration(), embedded_interface(), [](std::string_view key, const platform::Caller& caller) {
            // The probe's command is let through for this test; other keys meet the real
            // permission table.
            return key == "plugin:probe|report" || is_command_allowed(page_permissions(), key, caller);
        });
    if (!context) {
        ADD_FAILURE() << context.error();
        return run;
    }
    // Begins before build() and lasts through run(), as the sandbox line may be written in either.
    // It is declared after the temporary folder, so the stream is restored before that folder
    // goes.
    CapturedErrorStream errors(temp.path() / "errors.txt");
    auto application = std::move(builder).build(std::move(context->platform));
    if (!application) {
        run.error_output = errors.finish();
        ADD_FAILURE() << application.error();
        return run;
    }
    auto status = (*application)->run();
    run.error_output = errors.finish();
    // run() gives an exit code, read only when there was no error.
    EXPECT_TRUE(status.ok() && *status == 0);
    EXPECT_FALSE(timeout.timed_out()) << "the page never offered \"Sign in\"";
    return run;
}

// Keeps the lines that mention the sandbox, so unrelated messages on the error stream do not
// disturb the comparison.
std::vector<std::string> sandbox_lines(const std::string& error_output) {
    std::vector<std::string> found;
    for (const auto& line : testing::lines_of(error_output)) {
        if (line.find("sandbox") != std::string::npos) found.push_back(line);
    }
    return found;
}

TEST(SandboxWindow, TheWebProcessSeesNoHomeAndTheSignInPageIsDrawn) {
    ASSERT_TRUE(g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr)
        << "this test needs a display: run it under xvfb-run";
    // Tries the sandbox with this machine's own settings first. Where it cannot start, the test is
    // skipped with the reason, since the checks below would say nothing about the application.
    const platform::Status usable = platform::WebSandboxCheck::begin(platform::read_web_sandbox_settings()).finish();
    if (!usable) GTEST_SKIP() << "WebKit's sandbox cannot start on this machine: " << usable.error();

    const SignInRun run = run_sign_in_window(std::nullopt);

    EXPECT_TRUE(run.sandboxed);
    // A sandboxed run is expected to be silent on the subject.
    EXPECT_EQ(sandbox_lines(run.error_output), std::vector<std::string>{});
    EXPECT_TRUE(run.sign_in_offered);
    // Stops here if no new web process was examined, because the two flags below would then hold
    // only their defaults.
    ASSERT_TRUE(run.web_process_found);
    EXPECT_TRUE(run.sees_system) << "the web process's root could not be read";
    EXPECT_FALSE(run.sees_home_file);
}

TEST(SandboxWindow, WhereTheSandboxCannotStartOneLineSaysWhyAndThePageIsDrawnWithoutIt) {
    ASSERT_TRUE(g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr)
        << "this test needs a display: run it under xvfb-run";
    // Starts from the machine's real settings and changes one, so the fallback can be tested even
    // where bubblewrap is installed.
    platform::WebSandboxSettings without_bubblewrap = platform::read_web_sandbox_settings();
    without_bubblewrap.bubblewrap_installed = false;

    const SignInRun run = run_sign_in_window(without_bubblewrap);

    EXPECT_FALSE(run.sandboxed);
    // Comparing the whole list checks the wording and also that the line appears just once.
    EXPECT_EQ(sandbox_lines(run.error_output),
              std::vector<std::string>{"Vantrel Test runs its page without the sandbox: bubblewrap is not installed "
                                       "(/usr/bin/bwrap, Debian package bubblewrap)"});
    EXPECT_TRUE(run.sign_in_offered);
    ASSERT_TRUE(run.web_process_found);
    EXPECT_TRUE(run.sees_system);
    // The counterpart of the sandboxed test: the same kind of file is visible here, so its absence
    // there is due to the sandbox and not to where it was placed.
    EXPECT_TRUE(run.sees_home_file);
}

}  // namespace
}  // namespace vantrel::shell
