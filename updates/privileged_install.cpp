/*
 * Installs a Debian package as root from bytes that are read once. The file is loaded into memory,
 * its hash and control data are checked there, and the same bytes are written to a private folder,
 * so the package tool never opens the path given on the command line. Failures up to the end of
 * the wait go through refuse, which writes one prefixed line to the error stream. install_refusal
 * picks that line out of mixed output again, so writer and reader depend on the same prefix.
 */
#include "updates/privileged_install.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/hand_off.h"
#include "platform/private_folder.h"
#include "updates/check.h"

namespace vantrel::updates {

namespace {

constexpr std::string_view refusal_prefix = "vantrel-update-installer refused the package: ";

platform::Failure system_failure(const std::string& what) { return platform::fail(what + ": " + std::strerror(errno)); }

// Uppercase digits are refused because check_copy compares this text directly with the lowercase
// output of package_sha256; 64 characters are two for each of the 32 hash bytes.
bool is_sha256_text(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The bytes of `file`, a regular file reached without a symbolic link at its
// end, bounded like a downloaded artefact.
platform::Result<std::string> read_package(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer;
    // O_CLOEXEC keeps the descriptor out of the package tool.
    const int descriptor = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return system_failure("cannot open " + file.string());
    struct stat status{};
    // Asked of the open descriptor, not the path, so the answer holds for the very file that is
    // read below even if the path is replaced meanwhile.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return platform::fail(file.string() + " is not a regular file");
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The message is built before close, which may overwrite errno.
            auto failure = system_failure("cannot read " + file.string());
            close(descriptor);
            return failure;
        }
        if (got == 0) break;
        // Tested before the append, so the buffer never grows past the limit, even if the file
        // grows while it is read; a file of exactly the limit is accepted.
        if (bytes.size() + static_cast<std::size_t>(got) > artefact_size_limit) {
            close(descriptor);
            return platform::fail(file.string() + " is larger than a release may be");
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(descriptor);
    return bytes;
}

// The copy that the package tool installs: the checked bytes in a new folder of root's.
platform::Status check_copy(std::string_view bytes, std::string_view version, std::string_view expected_sha256) {
    // The hash comes first, so the control data is parsed only from bytes that match the
    // authorised hash.
    const auto found = package_sha256(bytes);
    if (found != expected_sha256) {
        return platform::fail("the package changed after it was checked: its SHA-256 is " + found + ", not the " +
                              std::string(expected_sha256) + " that was checked");
    }
    auto control = read_debian_control(bytes);
    if (!control) return platform::fail(control.error());
    const auto name = control->find("Package");
    const auto own_version = control->find("Version");
    // The version must match as text, not by Debian's order: a package at "1.2.3-1" does not pass
    // for "1.2.3".
    if (name == control->end() || name->second != debian_package_name || own_version == control->end() ||
        own_version->second != version) {
        return platform::fail("the package is not " + std::string(debian_package_name) + " " + std::string(version));
    }
    return {};
}

int refuse(std::string_view why) {
    std::cerr << refusal_prefix << why << std::endl;
    return package_refused_status;
}

}  // namespace

std::string package_sha256(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // Two digits for each byte plus the terminating zero that sodium_bin2hex writes: 32 * 2 + 1 =
    // 65.
    char text[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    return text;
}

// The last refusal wins, cut at its line end: with "a\n", the prefix, then "too large\nb", the
// result is "too large". Without a newline the rest of the text is taken. The result is a view
// into `errors`, which must outlive it.
std::optional<std::string_view> install_refusal(std::string_view errors) {
    const auto at = errors.rfind(refusal_prefix);
    if (at == std::string_view::npos) return std::nullopt;
    const auto why = errors.substr(at + refusal_prefix.size());
    return why.substr(0, why.find('\n'));
}

int run_privileged_install(std::span<const char* const> arguments, const DebianHandOff& tools) {
    // The count is tested first, since the other two tests index into the arguments.
    if (arguments.size() != 3 || !is_sha256_text(arguments[1]) || !std::filesystem::path(arguments[2]).is_absolute()) {
        return refuse(std::string("usage: ") + privileged_installer_name +
                      " <version> <SHA-256, lowercase hexadecimal> <absolute path of the package>");
    }
    const std::string_view version = arguments[0];
    const std::string_view expected_sha256 = arguments[1];
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0) return refuse("the cryptography library could not be initialised");
    // Held for the whole run, and readable by all, so that every user's
    // application sees an install under way.
    auto locked = platform::hold_lock(tools.install_lock, 0644);
    if (!locked) return refuse(locked.error());
    // An error above means the lock could not be tried; a false value here means that another
    // process holds it.
    if (!*locked) return refuse(install_running_message);

    auto read = read_package(arguments[2]);
    if (!read) return refuse(read.error());
    std::string bytes = std::move(read).value();
    if (auto checked = check_copy(bytes, version, expected_sha256); !checked) return refuse(checked.error());
    // Made by root in the system's temporary folder, mode 0700: no user can
    // reach the copy once it is written.
    auto folder = platform::PrivateFolder::create("vantrel-install-");
    if (!folder) return refuse(folder.error());
    const auto copy = folder->path() / "update.deb";
    if (auto written = platform::write_new_file(copy, bytes); !written) return refuse(written.error());
    // Swapping with an empty string releases the memory, which clear() need not do.
    std::string().swap(bytes);  // not held while the package tool runs

    platform::ProgramStreams streams;
    streams.output = platform::inherit_stream;
    streams.error = platform::inherit_stream;
    auto started = platform::start_program(package_tool_call(tools, copy), platform::current_environment(), streams);
    if (!started) return refuse("cannot start " + tools.package_tool.string() + ": " + started.error());
    // This is a raw wait status, to be decoded with the W macros: an exit with 1 arrives as 256,
    // and WEXITSTATUS gives 1 again.
    const int status = platform::wait_for_program(*started);
    if (status < 0) return refuse("the end of the package tool could not be awaited");
    if (WIFSIGNALED(status)) {
        // Ended the same way, so the waiting program reads the package tool's end.
        std::error_code ignored;
        // Removed by hand because raise ends the process without running destructors.
        std::filesystem::remove_all(folder->path(), ignored);
        // The default action is restored first, so that a handled or ignored signal still ends
        // this process.
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WEXITSTATUS(status);
}

}  // namespace vantrel::updates
