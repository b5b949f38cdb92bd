#include "platform/hand_off.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/known_folders.h"

namespace vantrel::platform {

namespace {

// Must match the descriptor start_hand_off fills through streams.descriptor_3.
constexpr int report_channel = 3;
constexpr char started_mark = '+';
constexpr char failure_mark = '-';

std::string system_message(int error) { return std::generic_category().message(error); }

// Carries on after a partial write and gives up silently on an error, as when the reader has gone.
void write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string read_all(int descriptor) {
    std::string text;
    char bytes[1024];
    // The size is checked before each read, so the text can pass 64 KiB by up to 1023 bytes.
    while (text.size() < 64 * 1024) {
        const ssize_t got = read(descriptor, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(bytes, static_cast<std::size_t>(got));
    }
    return text;
}

void report(std::string_view message) {
    write_all(report_channel, message);
    // Closing gives the caller its end of file; without it read_all would go on waiting. A report
    // can therefore be made only once.
    close(report_channel);
}

// The requests to stop a waiter: held back, and read from stop_requests.
sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

int stop_requests = -1;  // a signalfd, once become_hand_off_waiter has run
bool stop_seen = false;

// Takes every pending request to stop off the signal descriptor (none is open: nothing).
void drain_stop_requests() {
    if (stop_requests < 0) return;
    signalfd_siginfo request;
    while (read(stop_requests, &request, sizeof request) > 0) {
    }
}

// Waits until `descriptor` is readable (true) or a request to stop arrives (false).
bool wait_unless_stopped(int descriptor) {
    if (stop_seen) return false;
    pollfd waits[2] = {{descriptor, POLLIN, 0}, {stop_requests, POLLIN, 0}};
    while (true) {
        if (poll(waits, stop_requests >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (waits[1].revents != 0) {
            drain_stop_requests();
            stop_seen = true;
            return false;
        }
        return true;
    }
}

int open_process_descriptor(int id) {
    // glibc 2.36 declares pidfd_open without C linkage: the system call itself.
    return static_cast<int>(syscall(SYS_pidfd_open, id, 0));
}

}  // namespace

Status start_hand_off(const ProgramCall& waiter, const Environment& environment) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return fail(system_message(errno));
    // Above 3, so that handing it on as descriptor 3 is a real duplicate.
    const int high = fcntl(pipe_ends[1], F_DUPFD_CLOEXEC, 10);
    close(pipe_ends[1]);
    if (high < 0) {
        close(pipe_ends[0]);
        return fail(system_message(errno));
    }
    pipe_ends[1] = high;
    ProgramStreams streams;
    streams.output = inherit_stream;
    streams.error = inherit_stream;
    streams.descriptor_3 = pipe_ends[1];
    streams.own_session = true;
    auto started = start_program(waiter, environment, streams);
    // Our own copy of the write end must go before the read below, or the pipe would never reach
    // its end.
    close(pipe_ends[1]);
    if (!started) {
        close(pipe_ends[0]);
        return fail("cannot start " + waiter.program.string() + ": " + started.error());
    }
    reap_in_background(*started);
    const std::string reported = read_all(pipe_ends[0]);
    close(pipe_ends[0]);
    // End of file without a single byte means the waiter closed the channel or ended without a
    // report.
    if (reported.empty()) return fail(waiter.program.string() + " ended before it reported");
    // The first byte is the verdict and the rest the reason: "-disk full" fails with "disk full".
    if (reported.front() != started_mark) return fail(reported.substr(1));
    return {};
}

void become_hand_off_waiter() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGHUP, &ignore, nullptr);
    const sigset_t stops = stop_signals();
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    stop_requests = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    fcntl(report_channel, F_SETFD, FD_CLOEXEC);
}

std::optional<int> wait_for_program_unless_stopped(int id) {
    const int ended = open_process_descriptor(id);
    if (ended < 0) return wait_for_program(id);
    const bool awaited = wait_unless_stopped(ended);
    close(ended);
    if (!awaited) return std::nullopt;
    return wait_for_program(id);
}

void report_started() { report(std::string_view(&started_mark, 1)); }

void report_failure(std::string_view why) { report(std::string(1, failure_mark) + std::string(why)); }

CallerWatch::CallerWatch(int caller_id) {
    descriptor_ = open_process_descriptor(caller_id);
    // Not (or no longer) our parent: the caller had already ended, and the id
    // may name another process by now.
    if (descriptor_ >= 0 && getppid() != caller_id) {
        close(descriptor_);
        descriptor_ = -1;
    }
}

CallerWatch::~CallerWatch() {
    if (descriptor_ >= 0) close(descriptor_);
}

bool CallerWatch::wait_until_ended() const {
    if (descriptor_ < 0) return !stop_seen;
    return wait_unless_stopped(descriptor_);
}

Status replace_process(const ProgramCall& call, const Environment& environment) {
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    sigaction(SIGHUP, &default_action, nullptr);
    // A request to stop that is still pending was this waiter's, seen or not:
    // taken off before the mask goes, so it does not end the program started.
    drain_stop_requests();
    const sigset_t stops = stop_signals();
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    const PreparedCall prepared(call, environment);
    execve(prepared.argv()[0], prepared.argv(), prepared.envp());
    return fail("cannot start " + call.program.string() + ": " + system_message(errno));
}

std::filesystem::path user_lock_file(std::string_view name) {
    const std::string file = std::string(name) + ".lock";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && std::filesystem::path(runtime).is_absolute())
        return std::filesystem::path(runtime) / file;
    auto cache = local_cache_folder();
    return cache ? *cache / file : std::filesystem::path();
}

bool is_lock_held(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as
    // the last part of the path. A missing file counts as not held.
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) return false;
    // A shared request clashes with hold_lock's exclusive lock but not with another glance like
    // this one.
    const bool held = flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(descriptor);
    return held;
}

// The source is set to -1 so that only one object closes the descriptor and ends the lock.
HeldLock::HeldLock(HeldLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

HeldLock::~HeldLock() {
    if (descriptor_ >= 0) close(descriptor_);
}

Result<std::optional<HeldLock>> hold_lock(const std::filesystem::path& file, mode_t mode) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const int descriptor = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (descriptor < 0) return fail("cannot open " + file.string() + ": " + system_message(errno));
    // is_lock_held takes the lock shared for a moment: a few tries ride over that.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) return std::optional<HeldLock>(HeldLock(descriptor));
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            close(descriptor);
            return fail("cannot lock " + file.string() + ": " + system_message(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(descriptor);
    return std::optional<HeldLock>();
}

}  // namespace vantrel::platform
