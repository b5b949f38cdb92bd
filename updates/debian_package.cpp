/*
 * Reads the control fields out of a Debian package held in memory, decides whether that package
 * may replace the running version, and builds the command lines that install it and query dpkg.
 * Reading passes through two nested archives: the outer ar yields the control tar as a string, and
 * a second reader decompresses that to reach the control file, which becomes a map. The check
 * works on that map alone, and the command builders start no process themselves.
 */
#include "updates/debian_package.h"

#include <archive_entry.h>

#include "updates/archive_reader.h"
#include "versions/debian_version.h"

namespace vantrel::updates {

namespace {

// Control data is a few kilobytes; anything near this is not a real package.
constexpr std::size_t control_size_limit = 16 * 1024 * 1024;

platform::Failure unreadable(archive* reader) { return archive_failure(reader, "the package cannot be read: "); }

// The bytes of the current entry, bounded by control_size_limit.
platform::Result<std::string> read_entry(archive* reader) {
    std::string bytes;
    char buffer[16384];
    while (true) {
        const la_ssize_t read = archive_read_data(reader, buffer, sizeof buffer);
        if (read == 0) return bytes;
        if (read < 0) return unreadable(reader);
        // Checked before the append, so the string never grows past the limit; exactly 16 MiB
        // still passes. For the inner tar this counts decompressed bytes, so a small member that
        // expands hugely is stopped here.
        if (bytes.size() + static_cast<std::size_t>(read) > control_size_limit) {
            return platform::fail("the package's control data is larger than its limit");
        }
        bytes.append(buffer, static_cast<std::size_t>(read));
    }
}

// Finds the entry named one of `names` and returns its bytes.
platform::Result<std::string> read_member(archive* reader, std::initializer_list<std::string_view> names,
                                          std::string_view description) {
    archive_entry* entry = nullptr;
    while (true) {
        const int next = archive_read_next_header(reader, &entry);
        if (next == ARCHIVE_EOF) return platform::fail("the package holds no " + std::string(description));
        if (next != ARCHIVE_OK) {
            return unreadable(reader);
        }
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr) continue;
        for (const auto wanted : names) {
            // Names are compared whole, and the first match in archive order wins, whatever its
            // place in `names`.
            if (name == wanted) return read_entry(reader);
        }
    }
}

ControlFields parse_control(std::string_view text) {
    ControlFields fields;
    // Points at the value a continuation line extends. It stays valid while fields are added,
    // because std::map does not move its elements.
    std::string* last = nullptr;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) break;  // a control file has one paragraph
        // A continuation line loses just its first character: `Description: short` followed by `
        // more` gives "short", a newline and "more".
        if ((line.front() == ' ' || line.front() == '\t') && last != nullptr) {
            *last += "\n" + std::string(line.substr(1));
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
            value.remove_suffix(1);
        }
        // A repeated field keeps its last value, and continuation lines that follow extend this
        // one.
        last = &(fields[std::string(line.substr(0, colon))] = std::string(value));
    }
    return fields;
}

// A missing field reads as an empty string, so callers can compare and quote it without a separate
// case.
std::string field(const ControlFields& control, std::string_view name) {
    auto found = control.find(name);
    return found == control.end() ? std::string() : found->second;
}

}  // namespace

std::string_view debian_architecture() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#else
#error "no Debian architecture name for this processor"
#endif
}

platform::Result<ControlFields> read_debian_control(std::string_view package_bytes) {
    ArchiveReader outer(archive_read_new());
    if (!outer) return platform::fail("the package cannot be read: out of memory");
    archive_read_support_format_ar(outer.get());
    // libarchive reads this memory in place, so the bytes must outlive the reader. The same holds
    // for `control_archive` and `inner` below, which is why the string is declared first.
    if (archive_read_open_memory(outer.get(), package_bytes.data(), package_bytes.size()) != ARCHIVE_OK) {
        return unreadable(outer.get());
    }
    auto control_archive = read_member(
        outer.get(), {"control.tar.gz", "control.tar.xz", "control.tar.zst", "control.tar"}, "control data");
    if (!control_archive) return platform::fail(control_archive.error());

    ArchiveReader inner(archive_read_new());
    if (!inner) return platform::fail("the package cannot be read: out of memory");
    archive_read_support_format_tar(inner.get());
    // One filter for each compressed name accepted above; libarchive chooses by the data itself,
    // and a plain control.tar needs none.
    archive_read_support_filter_gzip(inner.get());
    archive_read_support_filter_xz(inner.get());
    archive_read_support_filter_zstd(inner.get());
    if (archive_read_open_memory(inner.get(), control_archive->data(), control_archive->size()) != ARCHIVE_OK) {
        return unreadable(inner.get());
    }
    // The path may be stored with or without the leading `./`, and the comparison is exact, so
    // both spellings are listed.
    auto control = read_member(inner.get(), {"./control", "control"}, "control file");
    if (!control) return platform::fail(control.error());
    return parse_control(*control);
}

platform::Status check_debian_package(const ControlFields& control, const ExpectedPackage& expected) {
    const auto package = field(control, "Package");
    if (package != expected.name) {
        return platform::fail("the Debian package is `" + package + "`, not `" + std::string(expected.name) + "`");
    }
    const auto architecture = field(control, "Architecture");
    if (architecture != expected.architecture) {
        return platform::fail("the Debian package is built for `" + architecture + "`, not `" +
                              std::string(expected.architecture) + "`");
    }
    const auto running = versions::debian_version_of(expected.running_version);
    if (!running) return platform::fail(running.error());
    const auto version = field(control, "Version");
    // The empty test comes first, so a missing version is refused without being compared. The
    // running version itself is refused too, as only a strictly greater one passes. After success
    // the map is sure to hold a Version, which check_package in linux_install.cpp relies on.
    if (version.empty() || versions::compare_debian_versions(version, *running) != std::strong_ordering::greater) {
        return platform::fail("the Debian package's version `" + version + "` is not newer than the running `" +
                              *running + "`");
    }
    if (expected.release_version) {
        const auto release = versions::debian_version_of(*expected.release_version);
        if (!release) return platform::fail(release.error());
        if (versions::compare_debian_versions(version, *release) != std::strong_ordering::equal) {
            return platform::fail("the Debian package's version `" + version + "` is not the release's `" + *release +
                                  "` it was downloaded for");
        }
    }
    return {};
}

platform::ProgramCall debian_install_call(const DebianHandOff& hand_off, std::string_view version,
                                          std::string_view sha256, const std::filesystem::path& package_file) {
    return {hand_off.authorisation_program,
            {hand_off.privileged_installer.string(), std::string(version), std::string(sha256), package_file.string()}};
}

// The two dpkg options work as a pair: confdef takes the default action for a changed
// configuration file where there is one, and confold keeps the old file where there is none, so
// dpkg has no question left to ask. A wait of 120 seconds becomes `DPkg::Lock::Timeout=120`.
platform::ProgramCall package_tool_call(const DebianHandOff& hand_off, const std::filesystem::path& package_file) {
    return {hand_off.package_tool,
            {"install", "--only-upgrade", "--no-remove", "--no-install-recommends", "--yes", "-o",
             "Dpkg::Options::=--force-confold", "-o", "Dpkg::Options::=--force-confdef", "-o",
             "DPkg::Lock::Timeout=" + std::to_string(hand_off.package_lock_wait.count()), package_file.string()}};
}

platform::ProgramCall installed_package_query(const DebianHandOff& hand_off) {
    return {hand_off.package_query,
            {"--show", "--showformat=${db:Status-Status} ${Version}", std::string(debian_package_name)}};
}

// Undoes the format of installed_package_query: "installed 0.1.0" gives "0.1.0", while
// "config-files 0.1.0", left by a removed package, gives an empty view. The result points into
// `query_output`, which must outlive it.
std::string_view installed_version(std::string_view query_output) {
    constexpr std::string_view installed = "installed ";
    if (!query_output.starts_with(installed)) return {};
    auto version = query_output.substr(installed.size());
    if (const auto end = version.find_first_of(" \n"); end != std::string_view::npos) version = version.substr(0, end);
    return version;
}

}  // namespace vantrel::updates
