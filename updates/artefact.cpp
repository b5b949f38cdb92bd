/*
 * Tells an artefact's kind from its leading bytes, unpacks ZIP archives into a folder and picks an
 * installer from the unpacked files. unpack_zip goes over the archive twice: the first pass checks
 * each entry's name and type, the second creates directories and files, so a refused entry means
 * that nothing has been written. One byte budget runs through all the entries of the second pass.
 * The resulting list keeps the archive's order, which decides the file that first_file_ending_in
 * returns.
 */
#include "updates/artefact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace vantrel::updates {

namespace {

// One deleter for both libzip handles. zip_discard closes an archive without writing changes back,
// which suits one opened only for reading.
struct ZipDeleter {
    void operator()(zip_t* archive) const { zip_discard(archive); }
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// ASCII only and independent of the locale, unlike std::tolower.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    // Without this the subtraction below would wrap around for a text shorter than the suffix.
    if (text.size() < suffix.size()) return false;
    const auto tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (lower(tail[i]) != lower(suffix[i])) return false;
    }
    return true;
}

bool is_symbolic_link(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    // The upper 16 bits hold a Unix file mode only if the entry was made on Unix, hence the test
    // of the system. For example, 0xA1FF0000 gives mode 0120777, a symbolic link.
    return system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

// Copies one entry into a new file, counting what it really yields (the
// declared size is outside input too).
platform::Status write_entry(zip_t* archive, zip_uint64_t index, const std::filesystem::path& file, std::size_t& budget,
                             std::stop_token stop) {
    std::unique_ptr<zip_file_t, ZipDeleter> entry(zip_fopen_index(archive, index, 0));
    if (!entry) return platform::fail(std::string("cannot read the archive: ") + zip_strerror(archive));
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and
    // O_NOFOLLOW refuses a link in the file's place. The file is readable and writable by its
    // owner only.
    const int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return platform::fail("cannot create " + file.string() + ": " + std::strerror(errno));
    std::array<char, 65536> buffer;
    // From here on failures are stored in outcome rather than returned, so that every path reaches
    // the close below.
    platform::Status outcome;
    while (outcome.ok()) {
        // Looked at before each block, so a stop request waits for at most one block of 65536
        // bytes.
        if (stop.stop_requested()) {
            outcome = platform::fail(unpacking_abandoned_message);
            break;
        }
        const zip_int64_t read = zip_fread(entry.get(), buffer.data(), buffer.size());
        if (read == 0) break;
        if (read < 0) {
            outcome = platform::fail(std::string("cannot read the archive: ") + zip_file_strerror(entry.get()));
        } else if (static_cast<std::size_t>(read) > budget) {
            // The budget is what earlier blocks and entries have left. With a limit of 100000, a
            // first block of 65536 leaves 34464, and a second block above that fails before it is
            // written. Reaching the limit exactly is allowed.
            outcome = platform::fail("the archive unpacks to more than its size limit");
        } else {
            budget -= static_cast<std::size_t>(read);
            if (::write(descriptor, buffer.data(), static_cast<std::size_t>(read)) != read) {
                outcome = platform::fail("cannot write " + file.string() + ": " + std::strerror(errno));
            }
        }
    }
    // close stands first in the condition so that it runs even after a failure. It can report a
    // write error that came late, but an earlier reason is kept.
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
    // A ZIP archive normally starts with a file header; an empty one has only its end record.
    if (bytes.starts_with("PK\x03\x04"sv) || bytes.starts_with("PK\x05\x06"sv) || bytes.starts_with("PK\x07\x08"sv)) {
        return ArtefactKind::zip_archive;
    }
    // An ar archive's first member header follows its 8-byte signature; the
    // name field is padded with spaces, GNU ar ends it with "/".
    constexpr auto member = "debian-binary"sv;
    // The 60 bytes are the member header, and the size test comes before the character after the
    // name is read. That character must be a space or "/", or a longer name such as
    // "debian-binary2" would match.
    if (bytes.starts_with("!<arch>\n"sv) && bytes.size() >= 8 + 60 && bytes.substr(8, member.size()) == member &&
        (bytes[8 + member.size()] == ' ' || bytes[8 + member.size()] == '/')) {
        return ArtefactKind::debian_package;
    }
    return std::nullopt;
}

// The names are fixed, so nothing in the artefact influences them. The last return serves values
// outside the enumeration.
std::string_view installer_file_name(ArtefactKind kind) {
    switch (kind) {
        case ArtefactKind::windows_executable: return "update.exe";
        case ArtefactKind::msi_package: return "update.msi";
        case ArtefactKind::zip_archive: return "update.zip";
        case ArtefactKind::debian_package: return "update.deb";
    }
    return "update";
}

// The rules are the same on every platform, so backslashes and colons are refused on Linux too.
// The test for an empty name must stay first, because front() needs a character.
platform::Status check_entry_name(std::string_view name) {
    const auto unsafe = [&](const char* why) {
        return platform::fail("the archive holds an entry that cannot be unpacked safely (" + std::string(why) + ")");
    };
    if (name.empty()) return unsafe("empty name");
    if (name.front() == '/') return unsafe("absolute path");
    for (const char c : name) {
        if (c == '\\') return unsafe("backslash in the name");
        if (c == ':') return unsafe("drive letter or stream name");
        // char may be signed: without the cast, byte 0xC3 would be -61 and every UTF-8 name using
        // it would count as having a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return unsafe("control character in the name");
    }
    std::string_view rest = name;
    // One final "/" marks a directory. Only one is taken off, so "a//" still leaves an empty
    // component and is refused.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    while (true) {
        const auto slash = rest.find('/');
        // Without a further slash this is the whole rest, so the last component is checked before
        // the loop ends. "a/../b" passes "a" and is refused at "..".
        const auto component = rest.substr(0, slash);
        if (component.empty()) return unsafe("empty path component");
        if (component == "." || component == "..") return unsafe("relative path component");
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return {};
}

// Returns the files written, without directories. On failure, files already written stay in the
// folder, and removing them is up to the caller.
platform::Result<std::vector<std::filesystem::path>> unpack_zip(std::string_view archive_bytes,
                                                                const std::filesystem::path& folder,
                                                                std::size_t size_limit, std::stop_token stop) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads straight from archive_bytes, which
    // must stay valid until the archive is closed.
    zip_source_t* source = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
    if (!source) {
        // Copied before zip_error_fini, which may release the text.
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return platform::fail("cannot read the archive: " + why);
    }
    std::unique_ptr<zip_t, ZipDeleter> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        // A successful open takes over the source; after a failed one it still has to be freed
        // here.
        zip_source_free(source);
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return platform::fail("cannot read the archive: " + why);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // The negative count is ruled out first, since the cast would turn it into a huge number.
    if (count < 0 || static_cast<std::size_t>(count) > entry_count_limit) {
        return platform::fail("the archive holds more entries than its limit");
    }
    // Every name is checked before anything is written.
    std::vector<std::string> names;
    for (zip_int64_t index = 0; index < count; ++index) {
        // The raw flag returns the name's bytes as stored, without conversion. The second pass
        // uses these same checked strings.
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
        if (!name) return platform::fail(std::string("cannot read the archive: ") + zip_strerror(archive.get()));
        if (auto checked = check_entry_name(name); !checked) return platform::fail(checked.error());
        if (is_symbolic_link(archive.get(), static_cast<zip_uint64_t>(index))) {
            return platform::fail("the archive holds a symbolic link entry, which is not unpacked");
        }
        names.emplace_back(name);
    }

    std::vector<std::filesystem::path> files;
    std::size_t budget = size_limit;
    for (zip_int64_t index = 0; index < count; ++index) {
        const std::string& name = names[static_cast<std::size_t>(index)];
        const auto target = folder / (name.ends_with('/') ? name.substr(0, name.size() - 1) : name);
        std::error_code made;
        // Archives may leave out entries for directories, so a file's parents are created as well.
        std::filesystem::create_directories(name.ends_with('/') ? target : target.parent_path(), made);
        if (made) return platform::fail("cannot create " + target.string() + ": " + made.message());
        if (name.ends_with('/')) continue;
        if (auto written = write_entry(archive.get(), static_cast<zip_uint64_t>(index), target, budget, stop);
            !written) {
            return platform::fail(written.error());
        }
        files.push_back(target);
    }
    return files;
}

std::optional<std::filesystem::path> first_file_ending_in(const std::vector<std::filesystem::path>& files,
                                                          const std::vector<std::string_view>& suffixes) {
    // The order of files goes before the order of suffixes: with ".exe" and ".msi" wanted, "a.msi"
    // listed ahead of "b.exe" is the one returned.
    for (const auto& file : files) {
        for (const auto suffix : suffixes) {
            if (ends_with_ignoring_case(file.filename().string(), suffix)) return file;
        }
    }
    return std::nullopt;
}

}  // namespace vantrel::updates
