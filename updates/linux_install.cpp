#include "updates/linux_install.h"

#include <sys/wait.h>

#include <array>
#include <fstream>
#include <iterator>

#include "platform/private_folder.h"
#include "updates/artefact.h"
#include "versions/debian_version.h"

namespace vantrel::updates {

namespace {

constexpr const char* install_abandoned_message = "the install was abandoned because the application is closing";

platform::Result<std::string> read_whole_file(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (!stream && !stream.eof()) return platform::fail("cannot read " + file.string());
    return bytes;
}

// The package's own (signed) version once it is this application, this
// machine and newer than the running version.
platform::Result<std::string> check_package(std::string_view package, const LinuxInstaller& installer) {
    if (recognise_artefact(package) != ArtefactKind::debian_package) return platform::fail(invalid_format_message);
    auto control = read_debian_control(package);
    if (!control) return platform::fail(control.error());
    if (auto checked =
            check_debian_package(*control, {debian_package_name, debian_architecture(), installer.running_version});
        !checked) {
        return platform::fail(checked.error());
    }
    return control->at("Version");
}

// Only the installed package's own executable may hand a package on: for any
// other copy the package tool would upgrade a package this copy is not, and
// the same update would be offered again at its next start.
platform::Status check_installed_package(const LinuxInstaller& installer) {
    if (installer.package_kind != "deb") {
        return platform::fail(
            "this build is not marked as the Debian package's, so it does not install a Debian package: install the "
            "update with the system's package manager");
    }
    auto running = versions::debian_version_of(installer.running_version);
    if (!running) return platform::fail(running.error());
    const platform::PreparedCall query(installed_package_query(installer.hand_off), installer.environment);
    std::array<char, 512> output{};
    if (platform::run_reading_output(query, output) < 0) {
        return platform::fail("cannot run " + installer.hand_off.package_query.string());
    }
    const auto installed = installed_version(output.data());
    if (installed.empty() || versions::compare_debian_versions(installed, *running) != std::strong_ordering::equal) {
        return platform::fail(
            "dpkg does not list " + std::string(debian_package_name) + " " + *running + " as installed (" +
            (installed.empty() ? std::string("it is not installed") : "it lists " + std::string(installed)) +
            "), so this copy of the application does not install the update");
    }
    return {};
}

// Text written into a fixed buffer, cut to fit: the waiting process may not allocate.
class FixedText {
public:
    explicit FixedText(std::span<char> buffer) : buffer_(buffer) { terminate(); }
    FixedText& operator<<(std::string_view text) {
        for (const char c : text) {
            if (used_ + 1 < buffer_.size()) buffer_[used_++] = c;
        }
        terminate();
        return *this;
    }
    FixedText& operator<<(int number) {
        char digits[12];
        int count = 0;
        unsigned value = number < 0 ? 0U - static_cast<unsigned>(number) : static_cast<unsigned>(number);
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (number < 0) *this << "-";
        while (count > 0) *this << std::string_view(&digits[--count], 1);
        return *this;
    }
    const char* c_str() const { return buffer_.data(); }

private:
    void terminate() {
        if (!buffer_.empty()) buffer_[used_] = '\0';
    }
    std::span<char> buffer_;
    std::size_t used_ = 0;
};

struct InstallJudgement {
    const platform::PreparedCall& query;
    std::string_view version;  // the package's
};

// How the authorisation program (pkexec) ended: its own 126 when the prompt
// was dismissed, 127 when no authorisation could be had, else the package
// tool's status; a 0 counts only once dpkg lists the package's version.
const char* judge_install(int wait_status, const void* context, std::span<char> scratch) {
    const auto& judgement = *static_cast<const InstallJudgement*>(context);
    FixedText why(scratch);
    why << "the update to " << debian_package_name << " " << judgement.version << " was not installed: ";
    if (wait_status < 0) return (why << "the end of the package tool could not be awaited").c_str();
    if (WIFSIGNALED(wait_status)) return (why << "the install was ended by signal " << WTERMSIG(wait_status)).c_str();
    switch (WEXITSTATUS(wait_status)) {
        case 0: break;
        case 126: return (why << "the authorisation was dismissed").c_str();
        case 127:
            return (why << "no authorisation could be obtained (is the desktop's authentication agent running?)")
                .c_str();
        default: return (why << "the package tool failed with exit status " << WEXITSTATUS(wait_status)).c_str();
    }
    std::array<char, 512> output{};
    platform::run_reading_output(judgement.query, output);
    const auto installed = installed_version(output.data());
    if (!installed.empty() &&
        versions::compare_debian_versions(installed, judgement.version) != std::strong_ordering::less) {
        return nullptr;
    }
    why << "the package tool ended without installing it (dpkg ";
    if (installed.empty()) return (why << "lists no installed version)").c_str();
    return (why << "lists " << installed << ")").c_str();
}

}  // namespace

platform::Status install_on_linux(std::string_view artefact, const LinuxInstaller& installer) {
    const auto kind = recognise_artefact(artefact);
    if (kind != ArtefactKind::debian_package && kind != ArtefactKind::zip_archive) {
        return platform::fail(invalid_format_message);
    }
    if (auto installed = check_installed_package(installer); !installed) return installed;

    // A ZIP archive is unpacked into a folder of its own, gone when this returns.
    std::optional<platform::PrivateFolder> unpacked;
    std::string unpacked_package;
    std::string_view package = artefact;
    if (kind == ArtefactKind::zip_archive) {
        auto folder = platform::PrivateFolder::create("vantrel-unpack-");
        if (!folder) return platform::fail(folder.error());
        unpacked.emplace(std::move(folder).value());
        auto files = unpack_zip(artefact, unpacked->path(), unpacked_size_limit, installer.stop);
        if (!files) return platform::fail(files.error());
        auto found = first_file_ending_in(*files, {".deb"});
        if (!found) return platform::fail(no_installer_in_archive_message);
        auto bytes = read_whole_file(*found);
        if (!bytes) return platform::fail(bytes.error());
        unpacked_package = std::move(bytes).value();
        package = unpacked_package;
    }
    auto version = check_package(package, installer);
    if (!version) return platform::fail(version.error());
    if (installer.stop.stop_requested()) return platform::fail(install_abandoned_message);

    // apt-get takes only a file named "*.deb" (in any case of the archive's name).
    auto folder = platform::PrivateFolder::create("vantrel-update-");
    if (!folder) return platform::fail(folder.error());
    const auto package_file = folder->path() / installer_file_name(ArtefactKind::debian_package);
    if (auto written = platform::write_new_file(package_file, package); !written) return written;
    if (installer.stop.stop_requested()) return platform::fail(install_abandoned_message);

    const platform::PreparedCall query(installed_package_query(installer.hand_off), installer.environment);
    const InstallJudgement judgement{query, *version};
    if (auto started = platform::start_hand_off({debian_install_call(installer.hand_off, package_file),
                                                 installer.relaunch, installer.environment, package_file,
                                                 folder->path(), judge_install, &judgement, hand_off_failure_variable});
        !started) {
        return started;
    }
    folder.value().keep();  // the waiting process removes it once the package tool has ended
    return {};
}

}  // namespace vantrel::updates
