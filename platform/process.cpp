#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

extern char** environ;

namespace vantrel::platform {

namespace {

// Owns the spawn attributes and file actions for one call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = 0;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // Standard streams on the null device; every other descriptor closed,
        // so a process that outlives us holds none of ours (sockets, pipes of
        // whoever started us).
        error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (!error) error = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (!error) error = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // Signal mask and dispositions start clean: a worker thread's blocked
        // signals must not make the process immune to being stopped.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
        if (!error) error = posix_spawnattr_setsigdefault(&attributes, &all);
        if (!error) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A thread that waits for this one child only (never for other children), so
// the process is reaped when it exits without signal handlers or a global
// SIGCHLD setting. If the thread cannot be made the child stays unreaped
// (and counts as running) until we exit, which is harmless.
StartedProcess reap_in_background(pid_t pid) {
    auto exited = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread([pid, exited] {
            while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
            }
            exited->store(true);
        }).detach();
    } catch (const std::system_error&) {
    }
    return StartedProcess(pid, exited);
}

// A null-terminated vector of C strings (an argv or envp), kept alive with
// the strings it points into.
struct CStringVector {
    std::vector<std::string> texts;
    std::vector<char*> pointers;

    explicit CStringVector(std::vector<std::string> strings) : texts(std::move(strings)) {
        pointers.reserve(texts.size() + 1);
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
    char* const* data() const { return pointers.data(); }
};

CStringVector argument_vector(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    return CStringVector(std::move(texts));
}

// In a child forked from a threaded process only async-signal-safe calls are
// allowed until exec: everything below is a plain system call.
void make_detached_child_process() {
    setsid();
    const int null_device = open("/dev/null", O_RDWR);
    if (null_device >= 0) {
        dup2(null_device, 0);
        dup2(null_device, 1);
        dup2(null_device, 2);
    }
    close_range(3, ~0U, 0);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

Environment current_environment() {
    Environment entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

Status start_detached_then(const ProgramCall& first, const ProgramCall& then, const Environment& environment) {
    const auto first_argv = argument_vector(first.program, first.arguments);
    const auto then_argv = argument_vector(then.program, then.arguments);
    const CStringVector envp(environment);
    const pid_t waiter = fork();
    if (waiter < 0) return fail(std::generic_category().message(errno));
    if (waiter == 0) {
        make_detached_child_process();
        const pid_t child = fork();
        if (child < 0) _exit(127);
        if (child == 0) {
            execve(first_argv.pointers[0], first_argv.data(), envp.data());
            _exit(127);
        }
        int status = 0;
        while (waitpid(child, &status, 0) == -1) {
            if (errno != EINTR) _exit(127);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(1);
        execve(then_argv.pointers[0], then_argv.data(), envp.data());
        _exit(127);
    }
    reap_in_background(waiter);
    return {};
}

Result<StartedProcess> start_detached_process(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const Environment& environment, ProgramLookup lookup) {
    SpawnSetup setup;
    if (setup.error) return fail(std::generic_category().message(setup.error));

    const auto argv = argument_vector(program, arguments);
    const CStringVector envp(environment);
    pid_t pid = 0;
    int error = lookup == ProgramLookup::search_path
                    ? posix_spawnp(&pid, argv.pointers[0], &setup.actions, &setup.attributes, argv.data(), envp.data())
                    : posix_spawn(&pid, argv.pointers[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (error) return fail(std::generic_category().message(error));
    return reap_in_background(pid);
}

}  // namespace vantrel::platform
