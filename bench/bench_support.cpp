#include "bench/bench_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include "engine/connect.h"
#include "engine/discovery.h"
#include "platform/asset_origin.h"
#include "shell/asset_resolver.h"
#include "shell/asset_table.h"
#include "shell/content_security_policy.h"

namespace vantrel::bench {
namespace fs = std::filesystem;

double monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Follows the system clock, which can be stepped, so the deadlines in here use monotonic_ms
// instead.
double wall_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Takes its argument by value because sorting reorders it; the caller's samples keep their order.
// For {4, 1, 3, 2} middle is 2 and the result is (2 + 3) / 2 = 2.5. No samples give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<gchar*> args;
    for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
    args.push_back(nullptr);
    // g_get_environ returns a copy, so our own environment stays unchanged. g_environ_setenv may
    // reallocate the list, hence the reassignment on each turn.
    gchar** merged = g_get_environ();
    for (const auto& setting : environment) {
        // Splits at the first equals sign, so a value may contain more of them: "A=b=c" sets A to
        // "b=c".
        const auto equals = setting.find('=');
        merged = g_environ_setenv(merged, setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), TRUE);
    }
    GError* error = nullptr;
    // Runs in the child before the program starts. It makes the child the leader of a new group
    // whose id equals its pid, which is what lets stop() signal the group through -pid_.
    const auto own_group = [](gpointer) { setpgid(0, 0); };
    GPid pid{};
    // DO_NOT_REAP_CHILD leaves the exit status for the waitpid in stop(). Standard output is the
    // one stream piped back. PATH is not searched, so argv[0] has to be a path to the program.
    started_ = g_spawn_async_with_pipes(
        nullptr, args.data(), merged, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
        own_group, nullptr, &pid, nullptr, &output_, nullptr, &error);
    g_strfreev(merged);
    if (!started_) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), error->message);
        g_error_free(error);
        return;
    }
    pid_ = pid;
}

bool Child::read_available(const std::function<void(const std::string&)>& on_line, int wait_ms) {
    pollfd watched{output_, POLLIN, 0};
    const int ready = poll(&watched, 1, wait_ms);
    // An interrupted poll or read counts as "nothing yet" and returns true; false tells the caller
    // to stop reading.
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    char buffer[4096];
    const ssize_t count = read(output_, buffer, sizeof buffer);
    if (count <= 0) return count < 0 && errno == EINTR;
    pending_.append(buffer, static_cast<size_t>(count));
    // One read may hold several lines or part of one. With "ab\ncd" the callback gets "ab", while
    // "cd" stays in pending_ until its newline arrives.
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        on_line(line);
    }
    return true;
}

std::optional<std::string> Child::read_line(double limit_ms) {
    const double give_up = monotonic_ms() + limit_ms;
    for (;;) {
        // Looks in the buffer before the clock and the pipe, so a line that came along with an
        // earlier one is returned even with a limit of 0.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const double left = give_up - monotonic_ms();
        if (left <= 0) return std::nullopt;
        pollfd watched{output_, POLLIN, 0};
        // The cast drops the fraction, so the added 1 keeps the last wait from becoming 0: with
        // 0.4 ms left it polls for 1 ms instead of spinning. A timeout or an error goes back to
        // the deadline check.
        if (poll(&watched, 1, static_cast<int>(left) + 1) <= 0) continue;
        char buffer[4096];
        const ssize_t count = read(output_, buffer, sizeof buffer);
        if (count == 0 || (count < 0 && errno != EINTR)) return std::nullopt;
        if (count > 0) pending_.append(buffer, static_cast<size_t>(count));
    }
}

void Child::stop() {
    if (!started_) return;
    // Cleared first, so that the destructor does nothing after an explicit stop() and the pid and
    // descriptor are released once.
    started_ = false;
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    close(output_);
}

// Each early return leaves running_ false, so callers must check running() before they use
// process().
EngineStandin::EngineStandin(const std::vector<std::string>& options) {
    gchar* made = g_dir_make_tmp("vantrel-bench-XXXXXX", nullptr);
    if (!made) return;
    data_home_ = made;
    g_free(made);
    std::vector<std::string> argv{VANTREL_NODE_EXECUTABLE, VANTREL_STANDIN_SCRIPT};
    argv.insert(argv.end(), options.begin(), options.end());
    process_.emplace(argv, std::vector<std::string>{data_home_setting()});
    if (!process_->started()) return;
    const fs::path discovery = data_home_ / "Vantrel" / "engine.json";
    const double give_up = monotonic_ms() + 20'000;
    while (!fs::exists(discovery)) {
        if (monotonic_ms() > give_up || !process_->read_available([](const std::string&) {}, 50)) return;
    }
    running_ = true;
}

EngineStandin::~EngineStandin() {
    process_.reset();
    if (!data_home_.empty()) fs::remove_all(data_home_);
}

FileSource embedded_interface_files() {
    return [](const std::string& path) -> std::optional<ServedFile> {
        auto asset = shell::resolve_asset(shell::embedded_interface(), shell::ContentSecurityPolicy{}, path);
        if (!asset) return std::nullopt;
        return ServedFile{asset->content_type, std::move(asset->body)};
    };
}

FileSource interface_folder_files(const fs::path& folder) {
    // The folder is captured by value because the returned function outlives this call.
    return [folder](const std::string& path) -> std::optional<ServedFile> {
        std::string name = path;
        while (!name.empty() && (name.front() == '/' || name.back() == '/')) {
            name.erase(name.front() == '/' ? 0 : name.size() - 1, 1);
        }
        // For "/settings" this tries settings, settings.html, settings/index.html and then
        // index.html. A directory named settings is passed over by the regular-file test. Since
        // index.html ends the list, an unknown path gets the start page rather than an error.
        for (const auto& candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
            const fs::path file = folder / candidate;
            if (candidate.empty() || !fs::is_regular_file(file)) continue;
            std::ifstream in(file, std::ios::binary);
            std::ostringstream body;
            body << in.rdbuf();
            return ServedFile{shell::content_type_of(candidate, body.str()), body.str()};
        }
        return std::nullopt;
    };
}

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& files = *static_cast<FileSource*>(data);
    auto file = files(webkit_uri_scheme_request_get_path(request));
    if (!file) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body is released as soon as WebKit has read it, as the application does.
    auto* body = new std::string(std::move(file->body));
    // The bytes point into the string's own buffer without copying, so the string must live as
    // long as they do; the free function deletes it with the last reference. The stream holds its
    // own reference, which is why both can be released below.
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                     file->content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The bridge as the page sees it, with engine_connect answered from the
// discovery file as read when the window opened, and open_url recorded in
// window.__benchOpened.
std::string bridge_standin_script() {
    auto connection = engine::read_discovery_file();
    // JSON text is also a valid JavaScript expression, so it goes into the script unquoted. With
    // "null" the script's engine_connect rejects.
    const std::string answer = connection ? engine::connection_json(*connection).dump() : "null";
    return "(() => {\n"
           "  const connection = " +
           answer +
           ";\n"
           "  window.__benchOpened = [];\n"
           "  window.__vantrelHost = Object.freeze({ invoke(command, args) {\n"
           "    if (command === 'engine_connect')\n"
           "      return connection ? Promise.resolve(connection) : Promise.reject('no engine');\n"
           "    if (command === 'plugin:opener|open_url') {\n"
           "      window.__benchOpened.push(args.url);\n"
           "      return Promise.resolve(null);\n"
           "    }\n"
           "    return Promise.reject('unknown command ' + command);\n"
           "  } });\n"
           "})();\n";
}

}  // namespace

WebKitWebView* open_bare_window(FileSource files, bool sandboxed) {
    // Set before the web process is started, since that process inherits the environment.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("JSC_useJIT", "0", FALSE);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, sandboxed);
    const std::string scheme(platform::asset_scheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // serve receives this pointer with each request, so the source is moved to the heap to outlive
    // this call. No destroy callback is given; it stays until the process ends, like the window.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, new FileSource(std::move(files)), nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge =
        webkit_user_script_new(bridge_standin_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // Both properties can be set only at construction, so the context and the script manager must
    // be ready by now.
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view);
    const std::string start = std::string(platform::asset_origin) + "/";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
    gtk_widget_show_all(window);
    return WEBKIT_WEB_VIEW(view);
}

namespace {

// The parent's id and the command name, from /proc/<pid>/stat.
bool read_stat(pid_t pid, pid_t& parent, std::string& name, double* cpu_ms) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces and parentheses, so it runs from the first "(" to
    // the last ")": "42 (a) b) S 7" gives "a) b". A process that has gone yields empty text and
    // false.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long long skipped = 0, user = 0, system = 0;
    fields >> state >> parent;
    // The state and the parent are fields 3 and 4; skipping fields 5 to 13 leaves the user and
    // system times, 14 and 15, next. They are in clock ticks: at 100 per second, 250 ticks make
    // 2500 ms.
    for (int field = 5; field < 14; ++field) fields >> skipped;
    fields >> user >> system;
    if (cpu_ms) *cpu_ms = static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

}  // namespace

long private_kilobytes(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = 0;
    for (std::string line; std::getline(rollup, line);) {
        if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
            // strtol skips the padding and stops at the unit. If the file can't be read, no line
            // matches and the total is 0.
            total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return total;
}

std::vector<TreeProcess> process_tree(pid_t root) {
    std::multimap<pid_t, TreeProcess> children;
    std::string root_name;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t parent = 0;
        std::string command;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // A process may end between the listing and this read; it is then left out.
        if (!read_stat(pid, parent, command, nullptr)) continue;
        if (pid == root) root_name = command;
        children.emplace(parent, TreeProcess{pid, command});
    }
    std::vector<TreeProcess> tree{{root, root_name}};
    // The list grows while it is walked, giving the tree level by level. An index is used because
    // push_back may move the elements and invalidate iterators. The root stays in the list even if
    // it was not found, with an empty name.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        const auto [first, last] = children.equal_range(tree[next].pid);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

double cpu_time_ms(pid_t pid) {
    pid_t parent = 0;
    std::string name;
    double cpu = 0;
    // Covers the process itself, not its children; add up the entries of process_tree for a whole
    // tree. A process that has gone counts as 0.
    return read_stat(pid, parent, name, &cpu) ? cpu : 0;
}

}  // namespace vantrel::bench
