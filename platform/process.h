#pragma once
// Starting programs that live on their own, and the environment they get.
#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vantrel::platform {

// An environment as "NAME=value" entries.
using Environment = std::vector<std::string>;

// This process's environment as it is now.
Environment current_environment();

enum class ProgramLookup {
    exact_path,   // `program` is run as given
    search_path,  // a name without "/" is looked up in $PATH
};

// A process started by start_detached_process. Cheap to copy; every copy
// sees the same process.
class StartedProcess {
public:
    // `exited` is set by whoever reaps the process.
    StartedProcess(int id, std::shared_ptr<const std::atomic<bool>> exited) : id_(id), exited_(std::move(exited)) {}
    int id() const { return id_; }
    // False once the process has exited (it is reaped at once, so until then
    // its id cannot name another process).
    bool running() const { return !exited_->load(); }

private:
    int id_;
    std::shared_ptr<const std::atomic<bool>> exited_;
};

// Starts `program` with `arguments` (each passed whole, never through a shell)
// and `environment`, standard input, output and error on /dev/null and the
// current folder. Returns as soon as the process exists; a failure holds the
// system's description of why it could not be created. Nothing waits for the
// process or stops it: it is reaped in the background when it exits, so that
// it never lingers as a zombie.
Result<StartedProcess> start_detached_process(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments, const Environment& environment,
                                              ProgramLookup lookup = ProgramLookup::exact_path);

struct ProgramCall {
    std::filesystem::path program;  // absolute path, run as given
    std::vector<std::string> arguments;
};

// A program call and environment made ready for execve: what a process forked
// from a threaded one needs, prepared before the fork because it may not
// allocate after it.
class PreparedCall {
public:
    PreparedCall(const ProgramCall& call, const Environment& environment);
    PreparedCall(const PreparedCall&) = delete;
    PreparedCall& operator=(const PreparedCall&) = delete;
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }
    // Adds one "NAME=value" entry to the environment (the entry must outlive
    // the call); allocates nothing, a slot is kept for it.
    void add_variable(char* entry);

private:
    std::vector<std::string> texts_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// Runs `call` to its end, its standard output read into `output` (what does
// not fit is read and dropped; the text is NUL-terminated) and its standard
// input and error on /dev/null. Returns the wait status, or -1 when it could
// not be run. Allocates nothing and takes no lock, so a forked waiting process
// may use it too.
int run_reading_output(const PreparedCall& call, std::span<char> output);

// A hand-off that outlives the caller. `first` is started with a waiting
// process of its own, which, once `first` has ended:
//  1. judges its wait status with `judge`;
//  2. removes `leftover_file` and then its folder `leftover_folder` (what
//     `first` was given), whatever the outcome;
//  3. waits until the calling process has ended (so that `then` is never a
//     second copy of a program still running);
//  4. starts `then`, with `failure_variable`=<why> added to `environment`
//     when the judge found that the hand-off failed.
struct DetachedHandOff {
    // Runs in the waiting process, forked from a threaded one: async-signal-
    // safe work only, no allocation (run_reading_output is fine). Returns
    // nullptr when `first` did what it was for, else why not (a text in
    // `scratch` or a constant).
    using Judge = const char* (*)(int wait_status, const void* context, std::span<char> scratch);

    ProgramCall first;
    ProgramCall then;
    Environment environment;  // both programs'
    std::filesystem::path leftover_file;
    std::filesystem::path leftover_folder;
    Judge judge = nullptr;
    const void* judge_context = nullptr;
    std::string failure_variable;
};

// Returns once `first` runs, or the system's description of why it could not
// be started (then nothing runs and nothing is removed).
Status start_hand_off(const DetachedHandOff& hand_off);

}  // namespace vantrel::platform
