#pragma once
// What the benchmarks share:
// - Child: a program started in a process group of its own (so that stopping
//   it also stops the web view's helper processes), its output read by line;
// - EngineStandin: the engine stand-in with a data folder of its own, running
//   until destroyed;
// - a bare WebKitGTK window that serves an interface through the asset
//   scheme, with a stand-in of the host's bridge that answers engine_connect
//   from the discovery file and records the URLs the page asks to open;
// - private memory (Private_Clean + Private_Dirty of smaps_rollup) of a
//   process tree, per process;
// - clocks and medians.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace vantrel::bench {

double monotonic_ms();
// For times compared with another program's stamps (the stand-in's request log).
double wall_clock_ms();
double median(std::vector<double> values);

class Child {
public:
    // `environment` entries ("NAME=value") are added to or replace ours.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }

    // Waits up to `limit_ms` for the next line of output; nullopt at the end of
    // the output or when the time is up.
    std::optional<std::string> read_line(double limit_ms);
    // Reads what is available without waiting for more than `wait_ms`; false at
    // the end of the output.
    bool read_available(const std::function<void(const std::string&)>& on_line, int wait_ms);
    int output() const { return output_; }

    // Stops the whole group (SIGTERM) and waits for the child.
    void stop();

private:
    bool started_ = false;
    pid_t pid_ = 0;
    int output_ = -1;
    std::string pending_;
};

class EngineStandin {
public:
    // Starts the stand-in with `options` and a fresh data folder, and waits
    // until it has written its discovery file; running() tells whether it did.
    explicit EngineStandin(const std::vector<std::string>& options = {});
    ~EngineStandin();
    EngineStandin(const EngineStandin&) = delete;
    EngineStandin& operator=(const EngineStandin&) = delete;

    bool running() const { return running_; }
    Child& process() { return *process_; }
    // XDG_DATA_HOME=<its data folder>, for the programs that must find it.
    std::string data_home_setting() const { return "XDG_DATA_HOME=" + data_home_.string(); }

private:
    std::filesystem::path data_home_;
    std::optional<Child> process_;
    bool running_ = false;
};

// Answers a request path with a file: its body and content type, or nullopt.
struct ServedFile {
    std::string content_type;
    std::string body;
};
using FileSource = std::function<std::optional<ServedFile>(const std::string& path)>;

// The interface compiled into this program, resolved as the application resolves it.
FileSource embedded_interface_files();
// A built interface folder: the path, then path.html, path/index.html, index.html.
FileSource interface_folder_files(const std::filesystem::path& folder);

// Opens a window whose web view serves `files` on the asset origin, with the
// bridge stand-in, and loads the start page; `sandboxed`: its web process in
// WebKit's sandbox, as the application runs it where it can. Call after
// gtk_init; the window lives until the process ends. Sets
// WEBKIT_DISABLE_DMABUF_RENDERER and JSC_useJIT as the application does (an
// existing setting wins).
WebKitWebView* open_bare_window(FileSource files, bool sandboxed);

// `root` and every process below it, with their command names, root first.
struct TreeProcess {
    pid_t pid;
    std::string name;
};
std::vector<TreeProcess> process_tree(pid_t root);

// Private memory of a process in kB: Private_Clean + Private_Dirty of its smaps_rollup.
long private_kilobytes(pid_t pid);

// CPU time (user + system) of a process so far, in milliseconds.
double cpu_time_ms(pid_t pid);

}  // namespace vantrel::bench
