/*
 * Decides whether this copy of the application may update itself and, given a downloaded artefact,
 * takes it as far as the waiting program. The artefact is either a Debian package or a ZIP archive
 * holding one; both end up as one view of bytes in memory, which is checked, hashed and written to
 * a private folder. The waiter then receives the path, the version and the hash, and takes over
 * the folder. check_installable_on_linux is a separate question, which install_on_linux does not
 * ask again.
 */
#include "updates/linux_install.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/hand_off.h"
#include "platform/private_folder.h"
#include "updates/artefact.h"
#include "updates/privileged_install.h"
#include "versions/debian_version.h"

namespace vantrel::updates {

namespace {

constexpr const char* install_abandoned_message = "the install was abandoned because the application is closing";

platform::Result<std::string> read_whole_file(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // A file that cannot be opened has failbit set without eofbit and is refused here; an empty
    // file gives an empty string.
    if (!stream && !stream.eof()) return platform::fail("cannot read " + file.string());
    return bytes;
}

// The package's own (signed) version once it is this application, this
// machine and newer than the running version.
platform::Result<std::string> check_package(std::string_view package, const LinuxInstaller& installer) {
    // The kind is judged from the bytes, so a file taken from a ZIP archive for its `.deb` ending
    // must still prove to be a package.
    if (recognise_artefact(package) != ArtefactKind::debian_package) return platform::fail(invalid_format_message);
    auto control = read_debian_control(package);
    if (!control) return platform::fail(control.error());
    if (auto checked = check_debian_package(*control, {debian_package_name, debian_architecture(),
                                                       installer.running_version, installer.release_version});
        !checked) {
        return platform::fail(checked.error());
    }
    // at() finds the field because check_debian_package refuses a missing or empty Version. The
    // package's own spelling is returned, and the waiter later compares it with dpkg's record.
    return control->at("Version");
}

}  // namespace

// Only the installed package's own executable may hand a package on: for any
// other copy the package tool would upgrade a package this copy is not, and
// the same update would be offered again at its next start.
platform::Status check_installable_on_linux(const LinuxInstaller& installer) {
    if (installer.package_kind != "deb") {
        return platform::fail(
            "this build is not marked as the Debian package's, so it does not install a Debian package: install the "
            "update with the system's package manager");
    }
    auto running = versions::debian_version_of(installer.running_version);
    if (!running) return platform::fail(running.error());
    auto query = platform::run_reading_output(installed_package_query(installer.hand_off), installer.environment,
                                              installer.stop);
    if (!query) {
        // After a stop request the query's error is passed on as it is, since the program itself
        // did not fail to run.
        return platform::fail(installer.stop.stop_requested()
                                  ? query.error()
                                  : "cannot run " + installer.hand_off.package_query.string() + ": " + query.error());
    }
    const auto installed = installed_version(query->output);
    // Any difference refuses, in either direction: if 1.2.0 is running and dpkg already lists
    // 1.3.0, the package was upgraded meanwhile and this copy is no longer the installed one.
    if (installed.empty() || versions::compare_debian_versions(installed, *running) != std::strong_ordering::equal) {
        return platform::fail(
            "dpkg does not list " + std::string(debian_package_name) + " " + *running + " as installed (" +
            (installed.empty() ? std::string("it is not installed") : "it lists " + std::string(installed)) +
            "), so this copy of the application does not install the update");
    }
    return {};
}

platform::Status install_on_linux(std::string_view artefact, const LinuxInstaller& installer) {
    const auto kind = recognise_artefact(artefact);
    if (kind != ArtefactKind::debian_package && kind != ArtefactKind::zip_archive) {
        return platform::fail(invalid_format_message);
    }

    // A ZIP archive is unpacked into a folder of its own, gone when this returns.
    std::optional<platform::PrivateFolder> unpacked;
    // Owns the bytes that `package` views in the ZIP case, so it is declared outside the branch
    // and lives until the function returns.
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
    // Unpacking and checking can take a while, so a stop is looked for again before anything is
    // written for the waiter.
    if (installer.stop.stop_requested()) return platform::fail(install_abandoned_message);

    // apt-get takes only a file named "*.deb" (in any case of the archive's name).
    auto folder = platform::PrivateFolder::create("vantrel-update-");
    // Until keep() is called at the end, each return removes this folder together with the package
    // in it.
    if (!folder) return platform::fail(folder.error());
    const auto package_file = folder->path() / installer_file_name(ArtefactKind::debian_package);
    if (auto written = platform::write_new_file(package_file, package); !written) return written;
    if (installer.stop.stop_requested()) return platform::fail(install_abandoned_message);

    // The hash is taken from the same bytes in memory that were checked and written, not from the
    // file read back. The process id is this application's own, so that the waiter can tell when
    // it has ended.
    const WaitingHandOff hand_off{
        static_cast<int>(getpid()), *version,          package_sha256(package), package_file, installer.hand_off,
        installer.lock_file,        installer.relaunch};
    if (auto started = platform::start_hand_off({installer.waiter, waiter_arguments(hand_off)}, installer.environment);
        !started) {
        return started;
    }
    folder.value().keep();  // the waiting program removes it once the package tool has ended
    return {};
}

}  // namespace vantrel::updates
