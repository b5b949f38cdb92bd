/*
 * Produces the updater tests' inputs, mostly by running outside programs to completion and reading
 * back the files they leave in temporary folders; ZIP archives are written in-process. The feed
 * server instead runs as a child process for as long as its TestFeed lives. The two talk only
 * through files in one shared folder: routes, served files, the port and the request log. A setup
 * step that fails throws through require, so a test stops there.
 */
#include "update_fixtures.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <stdexcept>

namespace vantrel::testing {

namespace {

// The result points into the strings' own buffers, so texts must outlive it and stay unchanged.
// Two strings give three entries, the last being the null that ends an argument vector.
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
    if (output && standard_output) *output = standard_output;
    g_free(standard_output);
    // wait_status starts at 0, which reads as a clean exit, so a failed spawn has to be ruled out
    // first. A program ended by a signal counts as failure too.
    return spawned && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

TestFeed::TestFeed() {
    require(run_program({VANTREL_UPDATE_FEED_TOOL, "tls", "--folder", folder().string()}), "update-feed tls failed");
    // An empty table is in place before the server starts.
    set_routes(nlohmann::json::object());
    const auto port_file = folder() / "port";
    std::vector<std::string> texts = {VANTREL_UPDATE_FEED_TOOL, "serve",       "--folder",
                                      folder().string(),        "--port-file", port_file.string()};
    auto pointers = argv_of(texts);
    GPid pid = 0;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the server would not be left as a child for the destructor
    // to wait for.
    require(g_spawn_async(nullptr, pointers.data(), nullptr,
                          static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                          nullptr, &pid, nullptr),
            "the feed server did not start");
    server_ = pid;
    // The server reports its port through this file, so url() is meaningful only once it has
    // appeared.
    require(wait_until([&] { return std::filesystem::exists(port_file); }), "the feed server never listened");
    port_ = std::stoi(read_file(port_file));
}

TestFeed::~TestFeed() {
    // kill with -1 would signal every process it may reach, hence the guard. Waiting here ends the
    // server before folder_ is destroyed.
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        ::waitpid(server_, nullptr, 0);
    }
}

std::string TestFeed::url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

void TestFeed::set_routes(const nlohmann::json& routes) {
    // Renaming within one folder swaps the table in a single step, so the server reads either the
    // old routes or the new, never half a file.
    write_file(folder() / "routes.json.partial", routes.dump());
    std::filesystem::rename(folder() / "routes.json.partial", folder() / "routes.json");
}

void TestFeed::put(const std::string& name, const std::string& bytes) { write_file(folder() / name, bytes); }

// Expects one JSON document per line; a line that does not parse throws.
std::vector<nlohmann::json> TestFeed::requests() const {
    std::vector<nlohmann::json> received;
    for (const auto& line : lines_of(read_file(folder() / "requests.jsonl"))) {
        received.push_back(nlohmann::json::parse(line));
    }
    return received;
}

SigningKey::SigningKey() {
    // -W makes a key without a password, so signing needs no prompt.
    require(run_program({"minisign", "-G", "-f", "-W", "-p", (folder_.path() / "key.pub").string(), "-s",
                         (folder_.path() / "key.sec").string()}),
            "minisign -G failed");
}

std::string SigningKey::public_key_base64() const { return base64(read_file(folder_.path() / "key.pub")); }

std::string SigningKey::sign(const std::string& bytes, Algorithm algorithm) const {
    // Both names are reused, so each call overwrites the last one's files; the signature is
    // returned by value.
    const auto file = folder_.path() / "artefact";
    const auto signature = folder_.path() / "artefact.minisig";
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
    // Sets 0755 whatever the umask, because dpkg-deb refuses a control folder with tighter
    // permissions.
    std::filesystem::permissions(root / "DEBIAN",
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);
    const auto output = folder.path() / "package.deb";
    require(run_program({"dpkg-deb", "--root-owner-group", "-Z" + package.compression, "--build", root.string(),
                         output.string()}),
            "dpkg-deb --build failed");
    return read_file(output);
}

std::string build_zip(const std::vector<ZipEntry>& entries) {
    TempFolder folder("vantrel-zip");
    const auto file = folder.path() / "archive.zip";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    require(archive != nullptr, "zip_open failed");
    for (const auto& entry : entries) {
        // The final 0 leaves the buffer with the caller: libzip reads it at zip_close, so entries
        // must stay unchanged until then.
        zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        require(index >= 0, std::string("zip_file_add failed: ") + zip_strerror(archive));
        if (entry.symbolic_link) {
            // The Unix mode sits in the upper 16 bits: 0120777 is 0xA1FF, giving 0xA1FF0000. The
            // entry's bytes then serve as the link's target.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        }
    }
    require(zip_close(archive) == 0, "zip_close failed");
    return read_file(file);
}

std::string base64(const std::string& bytes) {
    // The length is passed explicitly, so zero bytes are encoded too; "ab" gives "YWI=".
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text = encoded;
    g_free(encoded);
    return text;
}

}  // namespace vantrel::testing
