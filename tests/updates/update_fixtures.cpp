/*
 * Runs external programs and libarchive to produce update artefacts, and hands them back as byte
 * strings. A test typically builds a package, signs its bytes with a key object, puts both into
 * the feed's folder and then sets the routes. The feed runs as a child process and shares only
 * that folder with the test: routes and artefacts go in, the port and the request log come out.
 * Steps whose failure would spoil a fixture throw through one helper, so a broken setup ends with
 * a message naming the step.
 */
#include "update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>

namespace vantrel::testing {

namespace {

// The pointers lead into the caller's strings, so `texts` must outlive the result and stay
// unmodified while it is in use. The closing null marks the end of the list for the spawn calls.
std::vector<char*> argv_of(std::vector<std::string>& texts) {
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    return argv;
}

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

}  // namespace

bool run_program(const std::vector<std::string>& argv, std::string* output) {
    std::vector<std::string> texts = argv;
    auto pointers = argv_of(texts);
    gchar* standard_output = nullptr;
    gint wait_status = 0;
    const bool spawned = g_spawn_sync(nullptr, pointers.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                      &standard_output, nullptr, &wait_status, nullptr);
    // Output is handed over even when the program fails. It is read as a C string, so it ends at
    // the first zero byte.
    if (output && standard_output) *output = standard_output;
    g_free(standard_output);
    // The wait status means something only after a successful spawn, hence the order. A program
    // killed by a signal counts as failed.
    return spawned && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

TestFeed::TestFeed() {
    require(run_program({VANTREL_UPDATE_FEED_TOOL, "tls", "--folder", folder().string()}), "update-feed tls failed");
    // An empty route table is in place before the server starts.
    set_routes(nlohmann::json::object());
    const auto port_file = folder() / "port";
    std::vector<std::string> texts = {VANTREL_UPDATE_FEED_TOOL, "serve",       "--folder",
                                      folder().string(),        "--port-file", port_file.string()};
    auto pointers = argv_of(texts);
    GPid pid = 0;
    // Without DO_NOT_REAP_CHILD, GLib would start the server through an intermediate process, and
    // the destructor's waitpid could not collect it.
    require(g_spawn_async(nullptr, pointers.data(), nullptr,
                          static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                          nullptr, &pid, nullptr),
            "the feed server did not start");
    server_ = pid;
    require(wait_until([&] { return std::filesystem::exists(port_file); }), "the feed server never listened");
    port_ = std::stoi(read_file(port_file));
}

// Waiting after the signal means the server has gone before `folder_` is destroyed.
TestFeed::~TestFeed() {
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        ::waitpid(server_, nullptr, 0);
    }
}

std::string TestFeed::url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

// Renaming within one folder replaces the table in a single step, so the running server reads
// either the old routes or the new ones, never half a file.
void TestFeed::set_routes(const nlohmann::json& routes) {
    write_file(folder() / "routes.json.partial", routes.dump());
    std::filesystem::rename(folder() / "routes.json.partial", folder() / "routes.json");
}

void TestFeed::put(const std::string& name, const std::string& bytes) { write_file(folder() / name, bytes); }

// Reads the whole log afresh on each call, one JSON document per line.
std::vector<nlohmann::json> TestFeed::requests() const {
    std::vector<nlohmann::json> received;
    for (const auto& line : lines_of(read_file(folder() / "requests.jsonl"))) {
        received.push_back(nlohmann::json::parse(line));
    }
    return received;
}

// -W leaves the secret key without a password, so that neither this step nor signing stops to ask
// for one.
SigningKey::SigningKey() {
    require(run_program({"minisign", "-G", "-f", "-W", "-p", (folder_.path() / "key.pub").string(), "-s",
                         (folder_.path() / "key.sec").string()}),
            "minisign -G failed");
}

std::string SigningKey::public_key_base64() const { return base64(read_file(folder_.path() / "key.pub")); }

std::string SigningKey::sign(const std::string& bytes, Algorithm algorithm) const {
    const auto file = folder_.path() / "artefact";
    const auto signature = folder_.path() / "artefact.minisig";
    // Each call overwrites the same two files, so one key signs one artefact at a time.
    write_file(file, bytes);
    std::vector<std::string> argv = {"minisign", "-S",          "-s", (folder_.path() / "key.sec").string(),
                                     "-m",       file.string(), "-x", signature.string()};
    if (algorithm == Algorithm::legacy) argv.push_back("-l");
    require(run_program(argv), "minisign -S failed");
    return base64(read_file(signature));
}

std::string build_debian_package(const DebianPackage& package) {
    TempFolder folder("vantrel-deb");
    const auto root = folder.path() / "root";
    write_file(root / "DEBIAN" / "control",
               "Package: " + package.name + "\nVersion: " + package.version +
                   "\nArchitecture: " + package.architecture +
                   "\nMaintainer: Test <test@example.com>\nDescription: test package\n a longer description\n");
    write_file(root / "opt" / "vantrel" / "marker", "installed\n");
    // The mode comes to 0755 whatever the umask; dpkg-deb refuses a control folder with unsuitable
    // permissions.
    std::filesystem::permissions(root / "DEBIAN",
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);
    const auto output = folder.path() / "package.deb";
    // --root-owner-group records root as the files' owner without running as root. With "xz" the
    // compression option becomes "-Zxz".
    require(run_program({"dpkg-deb", "--root-owner-group", "-Z" + package.compression, "--build", root.string(),
                         output.string()}),
            "dpkg-deb --build failed");
    return read_file(output);
}

std::string build_zip(const std::vector<ZipEntry>& entries) {
    TempFolder folder("vantrel-zip");
    const auto file = folder.path() / "archive.zip";
    archive* writer = archive_write_new();
    require(writer != nullptr && archive_write_set_format_zip(writer) == ARCHIVE_OK &&
                archive_write_open_filename(writer, file.c_str()) == ARCHIVE_OK,
            "cannot start a ZIP archive");
    for (const auto& entry : entries) {
        archive_entry* header = archive_entry_new();
        archive_entry_set_pathname(header, entry.name.c_str());
        archive_entry_set_perm(header, 0644);
        // For a link, `bytes` holds the target, which travels in the header, so no data follows.
        if (entry.symbolic_link) {
            archive_entry_set_filetype(header, AE_IFLNK);
            archive_entry_set_symlink(header, entry.bytes.c_str());
        } else {
            // "docs/" becomes a folder, "docs" a regular file.
            archive_entry_set_filetype(header, entry.name.ends_with('/') ? AE_IFDIR : AE_IFREG);
            archive_entry_set_size(header, static_cast<la_int64_t>(entry.bytes.size()));
        }
        const int header_written = archive_write_header(writer, header);
        const la_ssize_t data_written =
            entry.symbolic_link ? 0 : archive_write_data(writer, entry.bytes.data(), entry.bytes.size());
        // Freed before the check below, which may throw. The error text belongs to the writer, not
        // to this entry.
        archive_entry_free(header);
        const char* why = archive_error_string(writer);
        require(header_written == ARCHIVE_OK &&
                    (entry.symbolic_link || data_written == static_cast<la_ssize_t>(entry.bytes.size())),
                "cannot add " + entry.name + " to a ZIP archive: " + (why ? why : "no reason given"));
    }
    // Closing writes the ZIP central directory, so the file is complete only from here on.
    require(archive_write_close(writer) == ARCHIVE_OK, "cannot finish a ZIP archive");
    archive_write_free(writer);
    return read_file(file);
}

std::string base64(const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text = encoded;
    g_free(encoded);
    return text;
}

}  // namespace vantrel::testing
