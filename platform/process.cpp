#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace vantrel::platform {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

// Owns the spawn attributes and file actions for one call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // The first failure stays here and the steps after it are skipped, so spawn has one value to
    // check before it uses the setup.
    int error = 0;

    explicit SpawnSetup(const ProgramStreams& streams) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        const auto connect = [&](int target, int source) {
            if (error || source == inherit_stream) return;
            error = source < 0 ? posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0)
                               : posix_spawn_file_actions_adddup2(&actions, source, target);
        };
        error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        connect(1, streams.output);
        if (streams.error_file.empty()) {
            connect(2, streams.error);
        } else if (!error) {
            error = posix_spawn_file_actions_addopen(&actions, 2, streams.error_file.c_str(),
                                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        }
        if (streams.descriptor_3 >= 0) connect(3, streams.descriptor_3);
        // Every other descriptor closed, so a program that outlives us holds
        // none of ours (sockets, pipes of whoever started us).
        if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, streams.descriptor_3 >= 0 ? 4 : 3);
        // Signal mask and dispositions start clean: a worker thread's blocked
        // or an ignored signal must not make the program immune to it.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (streams.own_session) {
            flags |= POSIX_SPAWN_SETSID;
        } else if (streams.own_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            if (!error) error = posix_spawnattr_setpgroup(&attributes, 0);
        }
        if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
        if (!error) error = posix_spawnattr_setsigdefault(&attributes, &all);
        if (!error) error = posix_spawnattr_setflags(&attributes, flags);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<int> spawn(const ProgramCall& call, const Environment& environment, const ProgramStreams& streams,
                  ProgramLookup lookup) {
    SpawnSetup setup(streams);
    if (setup.error) return fail(system_message(setup.error));
    const PreparedCall prepared(call, environment);
    pid_t id = 0;
    // The posix_spawn functions return the error number and do not report it through errno.
    // posix_spawnp searches the PATH of this process, not one given in `environment`.
    const int error =
        lookup == ProgramLookup::search_path
            ? posix_spawnp(&id, prepared.argv()[0], &setup.actions, &setup.attributes, prepared.argv(), prepared.envp())
            : posix_spawn(&id, prepared.argv()[0], &setup.actions, &setup.attributes, prepared.argv(), prepared.envp());
    if (error) return fail(system_message(error));
    return static_cast<int>(id);
}

// A descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return descriptor_; }
    // Setting -1 after closing lets the destructor run later without closing a number that may by
    // then belong to another file.
    void reset() {
        if (descriptor_ >= 0) close(descriptor_);
        descriptor_ = -1;
    }

private:
    int descriptor_;
};

// Forks and runs `prepared` with its standard streams on /dev/null, no other
// descriptor of ours and clean signals, asking the kernel for SIGTERM when the
// calling thread ends. Between fork and execve only async-signal-safe calls.
Result<int> fork_tied(const PreparedCall& prepared) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return fail(system_message(errno));
    const pid_t parent = getpid();
    const pid_t id = fork();
    if (id < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return fail(system_message(error));
    }
    if (id == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        for (int stream = 0; stream < 3; ++stream) dup2(null, stream);
        if (report[1] > 3) close_range(3, report[1] - 1, 0);
        close_range(report[1] + 1, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults = {};
        defaults.sa_handler = SIG_DFL;
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) sigaction(signal_number, &defaults, nullptr);
        execve(prepared.argv()[0], prepared.argv(), prepared.envp());
        const int error = errno;
        [[maybe_unused]] auto ignored = write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    int error = 0;
    ssize_t got = 0;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        wait_for_program(id);
        return fail(system_message(error));
    }
    return static_cast<int>(id);
}

// The kernel's parent-death signal follows the *thread* that forked, not the
// process: a program forked on a thread that ends with its task (a command's)
// would be ended with it. Every tied start runs on this one thread, which
// lives until the process ends.
class LifelongStarter {
public:
    static Result<int> start(const PreparedCall& prepared) {
        static LifelongStarter* starter = new LifelongStarter();  // never destroyed: its thread never ends
        if (!starter->running_) return fork_tied(prepared);       // no thread: tied to this one instead
        std::packaged_task<Result<int>()> job([&prepared] { return fork_tied(prepared); });
        auto answer = job.get_future();
        {
            std::lock_guard lock(starter->mutex_);
            starter->jobs_.push_back(std::move(job));
        }
        starter->ready_.notify_one();
        return answer.get();
    }

private:
    LifelongStarter() {
        try {
            std::thread([this] { serve(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
        }
    }
    [[noreturn]] void serve() {
        while (true) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<Result<int>()>> jobs_;
    bool running_ = false;
};

}  // namespace

Environment current_environment() {
    Environment entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

Environment without_variables(Environment environment, std::initializer_list<std::string_view> names) {
    std::erase_if(environment, [&](const std::string& entry) {
        return std::ranges::any_of(names, [&](std::string_view name) {
            return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
        });
    });
    return environment;
}

PreparedCall::PreparedCall(const ProgramCall& call, const Environment& environment) {
    // The texts are stored in one row: program, arguments, environment. Pointers are taken only
    // once the row is complete, because a growing vector moves its strings and would leave earlier
    // pointers dangling.
    texts_.reserve(1 + call.arguments.size() + environment.size());
    texts_.push_back(call.program.string());
    texts_.insert(texts_.end(), call.arguments.begin(), call.arguments.end());
    texts_.insert(texts_.end(), environment.begin(), environment.end());
    const std::size_t argument_count = 1 + call.arguments.size();
    // With two arguments argument_count is 3, so texts 0 to 2 go to argv_ and the rest to envp_.
    for (std::size_t i = 0; i < texts_.size(); ++i) (i < argument_count ? argv_ : envp_).push_back(texts_[i].data());
    // The exec functions find the end of each array by its null pointer, so an empty environment
    // still needs one.
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
}

Result<int> start_program(const ProgramCall& call, const Environment& environment, const ProgramStreams& streams) {
    return spawn(call, environment, streams, ProgramLookup::exact_path);
}

int wait_for_program(int id) {
    int status = 0;
    while (waitpid(id, &status, 0) == -1) {
        // A signal handled during the wait is no result, so the wait is repeated. Other errors,
        // such as a child already reaped, give -1.
        if (errno != EINTR) return -1;
    }
    return status;
}

// A thread that waits for this one child only (never for other children), so
// the process is reaped when it exits without signal handlers or a global
// SIGCHLD setting. If the thread cannot be made the child stays unreaped
// (and counts as running) until we exit, which is harmless.
StartedProcess reap_in_background(int pid) {
    // Shared between the detached thread and the copies of StartedProcess, so it lives until the
    // last of them is gone, whichever that is.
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

Result<ProgramEnd> run_reading_output(const ProgramCall& call, const Environment& environment, std::stop_token stop,
                                      std::size_t output_limit) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return fail(system_message(errno));
    Descriptor reading(pipe_ends[0]);
    Descriptor writing(pipe_ends[1]);
    Descriptor woken(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (woken.get() < 0) return fail(system_message(errno));
    ProgramStreams streams;
    streams.output = writing.get();
    streams.own_process_group = true;
    auto started = start_program(call, environment, streams);
    if (!started) return fail(started.error());
    writing.reset();

    const std::stop_callback wake(stop, [&] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = write(woken.get(), &one, sizeof one);
    });
    ProgramEnd end;
    char bytes[4096];
    while (true) {
        pollfd waits[2] = {{reading.get(), POLLIN, 0}, {woken.get(), POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waits[1].revents != 0) {
            kill(-*started, SIGKILL);
            wait_for_program(*started);
            return fail(program_abandoned_message);
        }
        const ssize_t got = read(reading.get(), bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const auto room = output_limit - std::min(output_limit, end.output.size());
        end.output.append(bytes, std::min(room, static_cast<std::size_t>(got)));
    }
    end.wait_status = wait_for_program(*started);
    return end;
}

Result<StartedProcess> start_detached_process(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments, const Environment& environment,
                                              ProgramLookup lookup) {
    // The empty ProgramStreams leaves output and error at -1, hence /dev/null, and starts no new
    // session.
    auto started = spawn({program, arguments}, environment, {}, lookup);
    if (!started) return fail(started.error());
    return reap_in_background(*started);
}

Result<StartedProcess> start_process_ending_with_ours(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const Environment& environment) {
    const PreparedCall prepared({program, arguments}, environment);
    auto started = LifelongStarter::start(prepared);
    if (!started) return fail(started.error());
    return reap_in_background(*started);
}

Status end_with_parent() {
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return fail(system_message(errno));
    // The parent may have ended before the tie was made.
    if (getppid() != parent) raise(SIGTERM);
    return {};
}

}  // namespace vantrel::platform
