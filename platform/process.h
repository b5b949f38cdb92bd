#pragma once
// Starting programs that live on their own.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vantrel::platform {

enum class ProgramLookup {
    exact_path,   // `program` is run as given
    search_path,  // a name without "/" is looked up in $PATH
};

// Starts `program` with `arguments` (each passed whole, never through a shell),
// standard input, output and error on /dev/null, the current folder and the
// environment inherited. Returns as soon as the process exists; a failure holds
// the system's description of why it could not be created. Nothing is kept:
// the caller gets no handle, and the exited process is reaped in the
// background so that it never lingers as a zombie.
Status start_detached_process(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              ProgramLookup lookup = ProgramLookup::exact_path);

struct ProgramCall {
    std::filesystem::path program;  // absolute path, run as given
    std::vector<std::string> arguments;
};

// Starts `first` as start_detached_process does and, in a process of its own
// that outlives the caller, waits for it; when it exits with status 0, `then`
// is started in its place. Returns once the waiting process exists. Nothing of
// either program's outcome comes back.
Status start_detached_then(const ProgramCall& first, const ProgramCall& then);

}  // namespace vantrel::platform
