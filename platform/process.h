#pragma once
// Starting programs that live on their own, and the environment they get.
#include <atomic>
#include <filesystem>
#include <memory>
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
                                              const std::vector<std::string>& arguments,
                                              const Environment& environment,
                                              ProgramLookup lookup = ProgramLookup::exact_path);

struct ProgramCall {
    std::filesystem::path program;  // absolute path, run as given
    std::vector<std::string> arguments;
};

// Starts `first` as start_detached_process does and, in a process of its own
// that outlives the caller, waits for it; when it exits with status 0, `then`
// is started in its place. Both get `environment`. Returns once the waiting
// process exists. Nothing of either program's outcome comes back.
Status start_detached_then(const ProgramCall& first, const ProgramCall& then, const Environment& environment);

}  // namespace vantrel::platform
