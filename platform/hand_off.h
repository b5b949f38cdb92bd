#pragma once
// A hand-off to a waiting program that outlives the application: starting it
// and hearing whether its work runs (the caller's side); what it needs to see
// that work through whatever happens to the caller (the waiting side); and a
// lock per user that the waiting program holds, so that another start of the
// application can tell that a hand-off is under way. The lock is the kernel's
// (flock): it ends with the process holding it, so a waiter that crashed
// leaves a file behind but never a lock.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process.h"
#include "platform/result.h"

namespace vantrel::platform {

// Starts `waiter` with `environment` in a session of its own: standard input
// on /dev/null, this process's standard output and error (where its own line
// and the lines of the program it starts again should go), descriptor 3 the
// report channel and nothing else of ours. Returns once the waiter has
// reported that its work runs, or the failure it reported, or why it could not
// be started. The waiter is never waited for: it is reaped if it ends first.
Status start_hand_off(const ProgramCall& waiter, const Environment& environment);

// In the waiter, first: a write to a caller or terminal that has gone fails
// instead of ending the process (SIGPIPE and SIGHUP are ignored), a request
// to stop (SIGTERM, as at logout, or SIGINT) no longer ends it but ends the
// waits below, and the report channel is kept from the programs it starts.
void become_hand_off_waiter();

// Waits for a program started by start_program: its wait status, -1 when it
// cannot be awaited, or std::nullopt once the waiter has been asked to stop
// (the program runs on).
std::optional<int> wait_for_program_unless_stopped(int id);

// Tells the caller that the work runs, or why it does not, and closes the
// report channel. A caller that has already ended is no failure.
void report_started();
void report_failure(std::string_view why);

// The caller of the hand-off, whose end the waiter awaits. Made at once: the
// caller is this process's parent while it runs, which tells it from any later
// process that is given the same id.
class CallerWatch {
public:
    explicit CallerWatch(int caller_id);
    CallerWatch(const CallerWatch&) = delete;
    CallerWatch& operator=(const CallerWatch&) = delete;
    ~CallerWatch();
    // Returns once the caller has ended (at once when it already had), or
    // false once the waiter has been asked to stop.
    bool wait_until_ended() const;

private:
    int descriptor_ = -1;
};

// Replaces this process by `call` with `environment`, its signals back at
// their defaults and none held back; returns only when that fails, with why.
Status replace_process(const ProgramCall& call, const Environment& environment);

// The lock file for `name`: "<name>.lock" in $XDG_RUNTIME_DIR when that is an
// absolute path, else in the user's cache folder; empty when there is neither.
std::filesystem::path user_lock_file(std::string_view name);

// Whether a process holds the lock of `file` now.
bool is_lock_held(const std::filesystem::path& file);

// The lock of a file, held until this object ends or the process ends or
// replaces itself; inherited only by a program handed its descriptor.
class HeldLock {
public:
    int descriptor() const { return descriptor_; }
    HeldLock(HeldLock&& other) noexcept;
    HeldLock& operator=(HeldLock&&) = delete;
    HeldLock(const HeldLock&) = delete;
    ~HeldLock();

private:
    friend Result<std::optional<HeldLock>> hold_lock(const std::filesystem::path& file, mode_t mode);
    explicit HeldLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
};

// Takes the lock of `file` (made when missing, with `mode`: 0644 lets other
// users glance at it): std::nullopt when another process holds it (a glance of
// is_lock_held is waited out), a failure when the file cannot be opened.
Result<std::optional<HeldLock>> hold_lock(const std::filesystem::path& file, mode_t mode = 0600);

}  // namespace vantrel::platform
