#pragma once
// Starting programs that live on their own, and the environment they get.
#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vantrel::platform {

// An environment as "NAME=value" entries.
using Environment = std::vector<std::string>;

// This process's environment as it is now.
Environment current_environment();

// `environment` without any setting of the variables `names`.
Environment without_variables(Environment environment, std::initializer_list<std::string_view> names);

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

// Starts `program` as start_detached_process does (exact path), tied to this
// process: it gets SIGTERM when this process ends, however it ends (SIGKILL
// included). For a program that is ours only for this run.
Result<StartedProcess> start_process_ending_with_ours(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const Environment& environment);

// Ties this process to the one that started it: it gets SIGTERM when that one
// ends, however it ends (and at once when it has already ended). Fails only
// where the system offers no such tie.
Status end_with_parent();

struct ProgramCall {
    std::filesystem::path program;  // absolute path, run as given
    std::vector<std::string> arguments;
};

// What a program started by start_program gets as its descriptors: standard
// input on /dev/null; standard output and error each on /dev/null, a
// descriptor of ours, or (inherit_stream) the one this process has; with
// `descriptor_3` (when not -1) as its descriptor 3; and nothing else of ours.
inline constexpr int inherit_stream = -2;
struct ProgramStreams {
    int output = -1;
    int error = -1;
    int descriptor_3 = -1;
    bool own_session = false;  // in a new session, away from our terminal and process group
    // In a process group of its own (a new session has one), which can be
    // stopped as a whole: the program and whatever it starts.
    bool own_process_group = false;
    // When set, standard error goes to this file instead, made new (mode 0600).
    std::filesystem::path error_file;
};

// Starts `call` with `environment`, its signal mask and dispositions at their
// defaults, and returns its process id; a failure says why it could not be
// started (a missing program included). The caller waits for it.
Result<int> start_program(const ProgramCall& call, const Environment& environment, const ProgramStreams& streams);

// Waits for a program started by start_program: its wait status, or -1.
int wait_for_program(int id);

// Lets a program started by start_program go: it is reaped in the background
// when it exits, so that it never lingers as a zombie.
StartedProcess reap_in_background(int id);

// A program call and environment made ready for execve.
class PreparedCall {
public:
    PreparedCall(const ProgramCall& call, const Environment& environment);
    PreparedCall(const PreparedCall&) = delete;
    PreparedCall& operator=(const PreparedCall&) = delete;
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

inline constexpr const char* program_abandoned_message = "the program was ended because the application is closing";

struct ProgramEnd {
    int wait_status = 0;
    std::string output;  // what it wrote to its standard output, cut at the limit
};

// Runs `call` with `environment` to its end, its standard output read (what
// is beyond `output_limit` bytes is read and dropped), its standard input and
// error on /dev/null and no other descriptor of ours. When `stop` is requested
// the program and every process it started are killed at once (it runs in a
// process group of its own) and the failure is program_abandoned_message;
// another failure says why it could not be run.
Result<ProgramEnd> run_reading_output(const ProgramCall& call, const Environment& environment, std::stop_token stop,
                                      std::size_t output_limit = 64 * 1024);

}  // namespace vantrel::platform
