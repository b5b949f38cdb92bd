/*
 * Recognises a downloaded artefact by its leading bytes, and unpacks a ZIP held in memory into a
 * folder while treating its names, entry types and sizes as outside input. Unpacking reads the
 * same bytes twice: the first pass looks at the entry headers and stops at a bad one before the
 * disk is touched, the second creates folders and files. Both passes get names through the same
 * helper, so the same name and link rules apply to each. Failures travel back as messages in the
 * result, and nothing here deletes what was unpacked before one.
 */
#include "updates/artefact.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "updates/archive_reader.h"

namespace vantrel::updates {

namespace {

// Maps only A to Z, so the result does not depend on the process locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const auto tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (lower(tail[i]) != lower(suffix[i])) return false;
    }
    return true;
}

platform::Failure unreadable(archive* reader) { return archive_failure(reader, "cannot read the archive: "); }

// A reader of the archive's entries as its central directory lists them (the
// bytes are in memory, so libarchive can seek to it), as every ZIP tool does.
platform::Result<ArchiveReader> open_zip(std::string_view bytes) {
    // The reader does not copy the bytes, so they have to outlive it. Only the ZIP format is
    // enabled, so another archive type is reported as unreadable rather than unpacked.
    ArchiveReader reader(archive_read_new());
    if (!reader) return platform::fail("cannot read the archive: out of memory");
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return unreadable(reader.get());
    }
    return reader;
}

// The next entry's name, refused when it is unsafe or the entry is a symbolic
// link; none at the end of the archive. A warning (a name not in the
// locale's character set, a checksum the central directory and the entry's
// own header disagree on) still yields the entry, as ZIP tools unpack it.
platform::Result<std::optional<std::string>> next_entry_name(archive* reader) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) return std::optional<std::string>();
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return unreadable(reader);
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) return unreadable(reader);
    if (auto checked = check_entry_name(name); !checked) return platform::fail(checked.error());
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        return platform::fail("the archive holds a symbolic link entry, which is not unpacked");
    }
    // The name is copied because libarchive owns the pointer and reuses the entry for the next
    // header.
    return std::optional<std::string>(name);
}

// Copies the current entry into a new file, counting what it really yields
// (the declared size is outside input too).
platform::Status write_entry(archive* reader, const std::filesystem::path& file, std::size_t& budget,
                             std::stop_token stop) {
    // O_EXCL makes a repeated entry name fail here instead of overwriting the first file, and
    // together with O_NOFOLLOW it keeps a link already at that path from being written through.
    const int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return platform::fail("cannot create " + file.string() + ": " + std::strerror(errno));
    std::array<char, 65536> buffer;
    platform::Status outcome;
    while (outcome.ok()) {
        if (stop.stop_requested()) {
            outcome = platform::fail(unpacking_abandoned_message);
            break;
        }
        const la_ssize_t read = archive_read_data(reader, buffer.data(), buffer.size());
        if (read == 0) break;
        if (read < 0) {
            outcome = unreadable(reader);
        } else if (static_cast<std::size_t>(read) > budget) {
            outcome = platform::fail("the archive unpacks to more than its size limit");
        } else {
            // The caller's budget is reduced in place, so the limit covers the archive as a whole:
            // with 100 bytes allowed, a first file of 60 leaves 40, and a second yielding 50 is
            // refused before it is written. Using the budget up exactly is allowed.
            budget -= static_cast<std::size_t>(read);
            if (::write(descriptor, buffer.data(), static_cast<std::size_t>(read)) != read) {
                outcome = platform::fail("cannot write " + file.string() + ": " + std::strerror(errno));
            }
        }
    }
    // The descriptor is closed on success and failure alike. close can report a write error that
    // write did not, so its failure counts, but it does not replace an earlier message.
    if (close(descriptor) != 0 && outcome.ok()) {
        outcome = platform::fail("cannot write " + file.string() + ": " + std::strerror(errno));
    }
    return outcome;
}

}  // namespace

std::optional<ArtefactKind> recognise_artefact(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (bytes.starts_with("MZ"sv)) return ArtefactKind::windows_executable;
    if (bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return ArtefactKind::msi_package;
    if (bytes.starts_with("PK\x03\x04"sv) || bytes.starts_with("PK\x05\x06"sv) || bytes.starts_with("PK\x07\x08"sv)) {
        return ArtefactKind::zip_archive;
    }
    // An ar archive's first member header follows its 8-byte signature; the
    // name field is padded with spaces, GNU ar ends it with "/".
    constexpr auto member = "debian-binary"sv;
    // The length test covers the signature and one whole 60-byte header, 68 bytes in all, so
    // reading byte 21 (8 plus the 13 characters of the name) stays in range. That byte has to be
    // padding or a slash, so a longer name with the same beginning does not match.
    if (bytes.starts_with("!<arch>\n"sv) && bytes.size() >= 8 + 60 && bytes.substr(8, member.size()) == member &&
        (bytes[8 + member.size()] == ' ' || bytes[8 + member.size()] == '/')) {
        return ArtefactKind::debian_package;
    }
    return std::nullopt;
}

std::string_view installer_file_name(ArtefactKind kind) {
    switch (kind) {
        case ArtefactKind::windows_executable: return "update.exe";
        case ArtefactKind::msi_package: return "update.msi";
        case ArtefactKind::zip_archive: return "update.zip";
        case ArtefactKind::debian_package: return "update.deb";
    }
    return "update";
}

platform::Status check_entry_name(std::string_view name) {
    const auto unsafe = [&](const char* why) {
        return platform::fail("the archive holds an entry that cannot be unpacked safely (" + std::string(why) + ")");
    };
    if (name.empty()) return unsafe("empty name");
    if (name.front() == '/') return unsafe("absolute path");
    for (const char c : name) {
        if (c == '\\') return unsafe("backslash in the name");
        if (c == ':') return unsafe("drive letter or stream name");
        // The cast matters where char is signed: the bytes of a UTF-8 name from 0x80 up would
        // otherwise be negative and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return unsafe("control character in the name");
    }
    std::string_view rest = name;
    // Only one trailing slash is dropped: "a/" leaves the component "a", while "a//" leaves "a/",
    // whose last component is empty and is refused. For "a/../b" the second turn of the loop finds
    // ".." and refuses the name.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    while (true) {
        const auto slash = rest.find('/');
        const auto component = rest.substr(0, slash);
        if (component.empty()) return unsafe("empty path component");
        if (component == "." || component == "..") return unsafe("relative path component");
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return {};
}

platform::Result<std::vector<std::filesystem::path>> unpack_zip(std::string_view archive_bytes,
                                                                const std::filesystem::path& folder,
                                                                std::size_t size_limit, std::stop_token stop) {
    // Every entry is checked before anything is written: a first reading
    // checks them all, a second one unpacks (checking each again as it comes).
    auto checking = open_zip(archive_bytes);
    if (!checking) return platform::fail(checking.error());
    for (std::size_t count = 0;; ++count) {
        auto name = next_entry_name(checking.value().get());
        if (!name) return platform::fail(name.error());
        if (!name.value()) break;
        // Folders count as entries too. count holds the entries accepted before this one, so
        // exactly 10000 pass and the next is refused.
        if (count == entry_count_limit) return platform::fail("the archive holds more entries than its limit");
    }

    auto unpacking = open_zip(archive_bytes);
    if (!unpacking) return platform::fail(unpacking.error());
    archive* reader = unpacking.value().get();
    std::vector<std::filesystem::path> files;
    std::size_t budget = size_limit;
    while (true) {
        auto name = next_entry_name(reader);
        if (!name) return platform::fail(name.error());
        if (!name.value()) break;
        const std::string& entry = *name.value();
        const bool is_folder = entry.ends_with('/');
        const auto target = folder / (is_folder ? entry.substr(0, entry.size() - 1) : entry);
        std::error_code made;
        // Parent folders are made even when the archive does not list them, and one that already
        // exists is no error, so a folder entry may come before or after its files.
        std::filesystem::create_directories(is_folder ? target : target.parent_path(), made);
        if (made) return platform::fail("cannot create " + target.string() + ": " + made.message());
        if (is_folder) continue;
        if (auto written = write_entry(reader, target, budget, stop); !written) return platform::fail(written.error());
        files.push_back(target);
    }
    return files;
}

std::optional<std::filesystem::path> first_file_ending_in(const std::vector<std::filesystem::path>& files,
                                                          const std::vector<std::string_view>& suffixes) {
    // Archive order wins over suffix order: for the files a.msi and b.exe with the suffixes .exe
    // and .msi, the result is a.msi.
    for (const auto& file : files) {
        for (const auto suffix : suffixes) {
            if (ends_with_ignoring_case(file.filename().string(), suffix)) return file;
        }
    }
    return std::nullopt;
}

}  // namespace vantrel::updates
