/*
 * Carries an update from the closing application to its next start. One half turns a
 * WaitingHandOff into command-line arguments and back; the other is the waiting program's run,
 * which takes the lock, starts the authorised install, judges its outcome and replaces itself with
 * the application. Until the install has started, failures are reported to the caller; after that,
 * the outcome travels in an environment variable of the relaunched application. The package's
 * folder also holds the tool's error output, so it is removed only after that has been read.
 */
#include "updates/linux_hand_off.h"

#include <sys/wait.h>

#include <charconv>
#include <fstream>
#include <iostream>

#include "platform/hand_off.h"
#include "updates/check.h"
#include "updates/privileged_install.h"
#include "versions/debian_version.h"

namespace vantrel::updates {

namespace {

// The arguments before the relaunch program, which is therefore at index 10 and makes 11 the
// smallest valid count. It must change together with waiter_arguments, the indexes in
// read_waiter_arguments and the usage text.
constexpr std::size_t fixed_argument_count = 10;
// What the package tool wrote to its error stream, beside the package.
constexpr const char* tool_errors_name = "package-tool-errors";

template <typename Number>
std::optional<Number> read_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12x", an empty string and a value out of range for
    // Number are all refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first line of the package tool's errors that names dpkg's lock
// (apt's "Could not get lock /var/lib/dpkg/lock-frontend…", in any language).
std::optional<std::string_view> lock_failure_line(std::string_view errors) {
    const auto at = errors.find("/var/lib/dpkg/lock");
    if (at == std::string_view::npos) return std::nullopt;
    // The match lies inside the line, so the search runs back to the newline before it; with none,
    // the line starts at 0. The result is a view into `errors`.
    const auto start = errors.rfind('\n', at);
    auto line = errors.substr(start == std::string_view::npos ? 0 : start + 1);
    return line.substr(0, line.find('\n'));
}

// Returns at most the first `limit` bytes. A shorter file is cut to what was read, and one that
// cannot be opened gives an empty string, not an error.
std::string read_bounded(const std::filesystem::path& file, std::size_t limit) {
    std::ifstream stream(file, std::ios::binary);
    std::string bytes(limit, '\0');
    stream.read(bytes.data(), static_cast<std::streamsize>(limit));
    bytes.resize(static_cast<std::size_t>(stream.gcount()));
    return bytes;
}

}  // namespace

// The order is the contract with read_waiter_arguments, which reads by position. The relaunch
// arguments go last because their number varies. The package tool's path is not passed on: the
// waiter does not run it, and the struct read back holds the default.
std::vector<std::string> waiter_arguments(const WaitingHandOff& hand_off) {
    std::vector<std::string> arguments = {std::to_string(hand_off.caller),
                                          hand_off.version,
                                          hand_off.package_sha256,
                                          hand_off.package_file.string(),
                                          hand_off.hand_off.authorisation_program.string(),
                                          hand_off.hand_off.privileged_installer.string(),
                                          hand_off.hand_off.package_query.string(),
                                          std::to_string(hand_off.hand_off.package_lock_wait.count()),
                                          hand_off.hand_off.install_lock.string(),
                                          hand_off.lock_file.string(),
                                          hand_off.relaunch.program.string()};
    arguments.insert(arguments.end(), hand_off.relaunch.arguments.begin(), hand_off.relaunch.arguments.end());
    return arguments;
}

platform::Result<WaitingHandOff> read_waiter_arguments(std::span<const char* const> arguments) {
    if (arguments.size() < fixed_argument_count + 1) {
        return platform::fail(std::string("usage: ") + waiter_program_name +
                              " <caller> <version> <package SHA-256> <package file> <authorisation program> "
                              "<privileged installer> <package query> <lock wait seconds> <install lock> <lock file> "
                              "<relaunch program> [argument…]");
    }
    const auto caller = read_number<int>(arguments[0]);
    const auto lock_wait = read_number<long>(arguments[7]);
    if (!caller || *caller <= 0 || !lock_wait || *lock_wait < 0) {
        return platform::fail(std::string(waiter_program_name) + ": the caller and the lock wait are numbers");
    }
    DebianHandOff programs;
    programs.authorisation_program = arguments[4];
    programs.privileged_installer = arguments[5];
    programs.package_query = arguments[6];
    programs.package_lock_wait = std::chrono::seconds(*lock_wait);
    programs.install_lock = arguments[8];
    WaitingHandOff hand_off{*caller,  arguments[1], arguments[2],       arguments[3],
                            programs, arguments[9], {arguments[10], {}}};
    // Starts at index 11, after the relaunch program; with exactly 11 arguments the loop has
    // nothing to add.
    for (const char* argument : arguments.subspan(fixed_argument_count + 1)) {
        hand_off.relaunch.arguments.emplace_back(argument);
    }
    return hand_off;
}

std::optional<std::string> why_not_installed(const InstallEnd& end, std::string_view version,
                                             std::chrono::seconds lock_wait) {
    std::string why =
        "the update to " + std::string(debian_package_name) + " " + std::string(version) + " was not installed: ";
    // Must come before the wait macros, which would take -1 for a real wait status.
    if (end.wait_status < 0) return why + "the end of the package tool could not be awaited";
    if (WIFSIGNALED(end.wait_status)) {
        return why + "the install was ended by signal " + std::to_string(WTERMSIG(end.wait_status));
    }
    switch (const int status = WEXITSTATUS(end.wait_status)) {
        // A clean exit does not prove the install; dpkg's record is checked after the switch.
        case 0: break;
        case 126: return why + "the authorisation was dismissed";
        case 127: return why + "no authorisation could be obtained (is the desktop's authentication agent running?)";
        default:
            // The refusal text counts only together with its own exit status; otherwise the lock
            // and the plain status are tried next.
            if (const auto refusal = install_refusal(end.tool_errors); refusal && status == package_refused_status) {
                return why + std::string(*refusal);
            }
            if (const auto line = lock_failure_line(end.tool_errors)) {
                return why + "another program held dpkg's lock for longer than the " +
                       std::to_string(lock_wait.count()) + " seconds waited (" + std::string(*line) + ")";
            }
            return why + "the package tool failed with exit status " + std::to_string(status);
    }
    const auto installed = installed_version(end.installed_record);
    // With `version` 1.2.0, a record of "installed 1.2.0" or "installed 1.3.0" is a success, while
    // "installed 1.1.0" or an empty record gives a reason.
    if (!installed.empty() && versions::compare_debian_versions(installed, version) != std::strong_ordering::less) {
        return std::nullopt;
    }
    return why + "the package tool ended without installing it (dpkg " +
           (installed.empty() ? std::string("lists no installed version") : "lists " + std::string(installed)) + ")";
}

int run_hand_off_waiter(std::span<const char* const> arguments) {
    platform::become_hand_off_waiter();
    auto read = read_waiter_arguments(arguments);
    if (!read) {
        platform::report_failure(read.error());
        // Status 2 marks unusable arguments, 1 the later failures. No package path is known yet,
        // so there is nothing to remove.
        return 2;
    }
    const WaitingHandOff& hand_off = *read;
    const platform::CallerWatch caller(hand_off.caller);
    const auto folder = hand_off.package_file.parent_path();
    const auto tool_errors = folder / tool_errors_name;
    // The folder goes last because remove() deletes a directory only when it is empty. Errors are
    // ignored, as the error file may not exist yet.
    const auto remove_leftovers = [&] {
        std::error_code ignored;
        std::filesystem::remove(hand_off.package_file, ignored);
        std::filesystem::remove(tool_errors, ignored);
        std::filesystem::remove(folder, ignored);
    };

    // A lock file that cannot be opened holds no update back.
    std::optional<platform::HeldLock> lock;
    bool another_runs = false;
    if (!hand_off.lock_file.empty()) {
        auto held = platform::hold_lock(hand_off.lock_file);
        if (held && held->has_value()) lock.emplace(std::move(held.value().value()));
        // hold_lock has three outcomes: an error, which lets the update go on without a lock; a
        // held lock, kept in `lock`; and an empty optional, which means another waiter has it.
        another_runs = held && !held->has_value();
    }
    // The install lock is looked at as well, because the root side can still be installing after
    // its own waiter was asked to stop and gave up the first lock.
    if (another_runs || platform::is_lock_held(hand_off.hand_off.install_lock)) {
        remove_leftovers();
        platform::report_failure(hand_off_running_message);
        return 1;
    }

    // Drops the outcome of an earlier hand-off, so that the relaunched application sees just the
    // one variable set below.
    const auto environment = platform::without_variables(platform::current_environment(),
                                                         {hand_off_failure_variable, hand_off_installed_variable});
    const auto install =
        debian_install_call(hand_off.hand_off, hand_off.version, hand_off.package_sha256, hand_off.package_file);
    platform::ProgramStreams streams;
    streams.error_file = tool_errors;
    // The authorisation program holds the hand-off lock through the prompt
    // (it closes it as it starts the root side, which takes the install lock).
    if (lock) streams.descriptor_3 = lock->descriptor();
    auto started = platform::start_program(install, environment, streams);
    if (!started) {
        remove_leftovers();
        platform::report_failure("cannot start " + install.program.string() + ": " + started.error());
        return 1;
    }
    // Each path makes one report to the caller: a failure before each early return above, or this
    // one.
    platform::report_started();
    // Asked to stop (a logout), the waiter leaves an install already
    // authorised to the root side, which holds the install lock until it ends
    // (one not yet authorised then finds no package), and starts the
    // application again at once, saying why.
    const auto status = platform::wait_for_program_unless_stopped(*started);
    std::string record;
    // `status` is empty when the waiter was asked to stop, which does not equal 0, so dpkg is
    // asked only after a clean exit. If the query fails, the record stays empty and the update
    // counts as not installed.
    if (status == 0) {
        if (auto query = platform::run_reading_output(installed_package_query(hand_off.hand_off), environment, {})) {
            record = std::move(query->output);
        }
    }
    const auto failure = status ? why_not_installed({*status, read_bounded(tool_errors, 64 * 1024), record},
                                                    hand_off.version, hand_off.hand_off.package_lock_wait)
                                : std::optional<std::string>("the update to " + std::string(debian_package_name) + " " +
                                                             hand_off.version +
                                                             " was not awaited: its waiting program was asked to stop");
    remove_leftovers();

    // The application starts again only once the old one has ended, so that
    // it is never a second copy of one still running (unless asked to stop).
    caller.wait_until_ended();
    auto relaunch_environment = environment;
    relaunch_environment.push_back(failure ? std::string(hand_off_failure_variable) + "=" + *failure
                                           : std::string(hand_off_installed_variable) + "=" + hand_off.version);
    // Returns only on failure, so the error is read without a test. The caller was already told
    // that the install started, which leaves standard error for this message.
    const auto replaced = platform::replace_process(hand_off.relaunch, relaunch_environment);
    std::cerr << update_failure_line(replaced.error()) << std::flush;
    return 1;
}

}  // namespace vantrel::updates
