#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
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

// In a child forked from a threaded process only async-signal-safe calls are
// allowed until exec: everything below is a plain system call.
void reset_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void null_standard_streams() {
    const int null_device = open("/dev/null", O_RDWR);
    if (null_device >= 0) {
        dup2(null_device, 0);
        dup2(null_device, 1);
        dup2(null_device, 2);
        if (null_device > 2) close(null_device);
    }
}

// Reads exactly one int, or reports how many bytes came (0 at end of file).
ssize_t read_int(int descriptor, int& value) {
    ssize_t got = 0;
    do {
        got = read(descriptor, &value, sizeof value);
    } while (got < 0 && errno == EINTR);
    return got;
}

void write_int(int descriptor, int value) {
    while (write(descriptor, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Copies `parts` one after another into `target`, NUL-terminated and cut to fit.
void join_into(std::span<char> target, std::initializer_list<const char*> parts) {
    std::size_t used = 0;
    for (const char* part : parts) {
        for (; *part != '\0' && used + 1 < target.size(); ++part) target[used++] = *part;
    }
    if (!target.empty()) target[used] = '\0';
}

// The waiting process of start_hand_off: `report` tells the caller whether
// `first` runs, `caller` (a pidfd) says when the caller has ended. Never returns.
[[noreturn]] void wait_and_hand_on(const DetachedHandOff& hand_off, const PreparedCall& first, PreparedCall& then,
                                   std::span<char> scratch, std::span<char> variable, int report, int caller) {
    // The two descriptors we keep go to 3 and 4, all others are closed: the
    // programs we start inherit nothing of the caller's.
    report = fcntl(report, F_DUPFD, 10);
    caller = fcntl(caller, F_DUPFD, 10);
    if (report < 0 || caller < 0) _exit(127);
    dup2(report, 3);
    dup2(caller, 4);
    close_range(5, ~0U, 0);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    fcntl(4, F_SETFD, FD_CLOEXEC);
    report = 3;
    caller = 4;

    int exec_failure[2];
    if (pipe2(exec_failure, O_CLOEXEC) != 0) {
        write_int(report, errno);
        _exit(127);
    }
    const pid_t child = fork();
    if (child < 0) {
        write_int(report, errno);
        _exit(127);
    }
    if (child == 0) {
        execve(first.argv()[0], first.argv(), first.envp());
        write_int(exec_failure[1], errno);
        _exit(127);
    }
    close(exec_failure[1]);
    int exec_error = 0;
    const bool failed_to_start = read_int(exec_failure[0], exec_error) == sizeof exec_error;
    close(exec_failure[0]);
    write_int(report, failed_to_start ? exec_error : 0);
    close(report);
    const int status = wait_for(child);
    // The caller goes on and removes what it prepared.
    if (failed_to_start) _exit(1);

    const char* failure = hand_off.judge(status, hand_off.judge_context, scratch);
    unlink(hand_off.leftover_file.c_str());
    rmdir(hand_off.leftover_folder.c_str());

    pollfd ended{caller, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    if (failure != nullptr) {
        join_into(variable, {hand_off.failure_variable.c_str(), "=", failure});
        then.add_variable(variable.data());
    }
    execve(then.argv()[0], then.argv(), then.envp());
    _exit(127);
}

}  // namespace

Environment current_environment() {
    Environment entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

PreparedCall::PreparedCall(const ProgramCall& call, const Environment& environment) {
    texts_.reserve(1 + call.arguments.size() + environment.size());
    texts_.push_back(call.program.string());
    texts_.insert(texts_.end(), call.arguments.begin(), call.arguments.end());
    texts_.insert(texts_.end(), environment.begin(), environment.end());
    const std::size_t argument_count = 1 + call.arguments.size();
    for (std::size_t i = 0; i < texts_.size(); ++i) (i < argument_count ? argv_ : envp_).push_back(texts_[i].data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
    envp_.push_back(nullptr);  // the slot add_variable fills
}

void PreparedCall::add_variable(char* entry) { envp_[envp_.size() - 2] = entry; }

int run_reading_output(const PreparedCall& call, std::span<char> output) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return -1;
    }
    if (child == 0) {
        reset_signals();
        null_standard_streams();
        dup2(pipe_ends[1], 1);
        execve(call.argv()[0], call.argv(), call.envp());
        _exit(127);
    }
    close(pipe_ends[1]);
    std::size_t used = 0;
    char dropped[256];
    while (true) {
        const bool room = used + 1 < output.size();
        const ssize_t got = room ? read(pipe_ends[0], output.data() + used, output.size() - 1 - used)
                                 : read(pipe_ends[0], dropped, sizeof dropped);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (room) used += static_cast<std::size_t>(got);
    }
    close(pipe_ends[0]);
    if (!output.empty()) output[used] = '\0';
    return wait_for(child);
}

Status start_hand_off(const DetachedHandOff& hand_off) {
    const PreparedCall first(hand_off.first, hand_off.environment);
    PreparedCall then(hand_off.then, hand_off.environment);
    std::vector<char> scratch(4096);
    std::vector<char> variable(hand_off.failure_variable.size() + scratch.size() + 2);
    // glibc 2.36 declares pidfd_open without C linkage: the system call itself.
    const int caller = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (caller < 0) return fail(std::generic_category().message(errno));
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(caller);
        return fail(std::generic_category().message(errno));
    }
    const pid_t waiter = fork();
    if (waiter == 0) {
        setsid();
        reset_signals();
        null_standard_streams();
        wait_and_hand_on(hand_off, first, then, scratch, variable, report[1], caller);
    }
    const int fork_error = errno;
    close(report[1]);
    close(caller);
    if (waiter < 0) {
        close(report[0]);
        return fail(std::generic_category().message(fork_error));
    }
    reap_in_background(waiter);
    int start_error = 0;
    const ssize_t got = read_int(report[0], start_error);
    close(report[0]);
    if (got != sizeof start_error)
        return fail("the waiting process ended before it started " + hand_off.first.program.string());
    if (start_error != 0) {
        return fail("cannot start " + hand_off.first.program.string() + ": " +
                    std::generic_category().message(start_error));
    }
    return {};
}

Result<StartedProcess> start_detached_process(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments, const Environment& environment,
                                              ProgramLookup lookup) {
    SpawnSetup setup;
    if (setup.error) return fail(std::generic_category().message(setup.error));

    const PreparedCall call({program, arguments}, environment);
    pid_t pid = 0;
    int error = lookup == ProgramLookup::search_path
                    ? posix_spawnp(&pid, call.argv()[0], &setup.actions, &setup.attributes, call.argv(), call.envp())
                    : posix_spawn(&pid, call.argv()[0], &setup.actions, &setup.attributes, call.argv(), call.envp());
    if (error) return fail(std::generic_category().message(error));
    return reap_in_background(pid);
}

}  // namespace vantrel::platform
