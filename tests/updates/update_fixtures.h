#pragma once
// Real parts for the updater's tests: an HTTPS feed on loopback with a
// certificate authority made for the test, minisign keys made and used by
// Debian's minisign, Debian packages built by dpkg-deb, and ZIP archives
// written by libarchive (hostile ones included).
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace vantrel::testing {

// Runs a program (no shell) and returns whether it exited with 0; its output
// goes to `output` when given.
bool run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// tools/update-feed serving a folder over HTTPS on 127.0.0.1.
class TestFeed {
public:
    TestFeed();
    ~TestFeed();
    TestFeed(const TestFeed&) = delete;
    TestFeed& operator=(const TestFeed&) = delete;

    std::string url(const std::string& path) const;  // "https://127.0.0.1:<port><path>"
    std::filesystem::path ca_file() const { return folder_.path() / "ca.pem"; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    void set_routes(const nlohmann::json& routes);
    void put(const std::string& name, const std::string& bytes);
    // Each request received: {"path", "headers": [[name, value], ...]}.
    std::vector<nlohmann::json> requests() const;

private:
    TempFolder folder_{"vantrel-feed"};
    pid_t server_ = -1;
    int port_ = 0;
};

// A minisign key pair made with `minisign -G`.
class SigningKey {
public:
    enum class Algorithm { prehashed, legacy };
    SigningKey();
    // Base64 of the public key file's text, as the configuration holds it.
    std::string public_key_base64() const;
    // Base64 of the signature file's text for `bytes`, as a manifest holds it.
    std::string sign(const std::string& bytes, Algorithm algorithm = Algorithm::prehashed) const;

private:
    TempFolder folder_{"vantrel-key"};
};

struct DebianPackage {
    std::string name = "vantrel-desktop";
    std::string version = "0.1.0~build.8";
    std::string architecture = "amd64";
    std::string compression = "xz";  // of the control and data members: gzip, xz or zstd
};

// The bytes of a package built by dpkg-deb.
std::string build_debian_package(const DebianPackage& package);

struct ZipEntry {
    std::string name;
    std::string bytes;
    bool symbolic_link = false;
};

std::string build_zip(const std::vector<ZipEntry>& entries);

std::string base64(const std::string& bytes);

}  // namespace vantrel::testing
