#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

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

}  // namespace

Environment current_environment() {
    Environment entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

Result<StartedProcess> start_detached_process(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const Environment& environment, ProgramLookup lookup) {
    SpawnSetup setup;
    if (setup.error) return fail(std::generic_category().message(setup.error));

    std::string program_text = program.string();
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(program_text.data());
    std::vector<std::string> argument_copies = arguments;
    for (auto& argument : argument_copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Environment environment_copies = environment;
    std::vector<char*> envp;
    envp.reserve(environment_copies.size() + 1);
    for (auto& entry : environment_copies) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int error = lookup == ProgramLookup::search_path
                    ? posix_spawnp(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data())
                    : posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (error) return fail(std::generic_category().message(error));
    return reap_in_background(pid);
}

}  // namespace vantrel::platform
