#include "updates/linux_install.h"

#include <fstream>
#include <iterator>

#include "platform/private_folder.h"
#include "updates/artefact.h"

namespace vantrel::updates {

namespace {

platform::Result<std::string> read_whole_file(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (!stream && !stream.eof()) return platform::fail("cannot read " + file.string());
    return bytes;
}

platform::Status check_package(std::string_view package, const LinuxInstaller& installer) {
    if (recognise_artefact(package) != ArtefactKind::debian_package) return platform::fail(invalid_format_message);
    auto control = read_debian_control(package);
    if (!control) return platform::fail(control.error());
    return check_debian_package(*control, {debian_package_name, debian_architecture(), installer.running_version});
}

}  // namespace

platform::Status install_on_linux(std::string_view artefact, const LinuxInstaller& installer) {
    const auto kind = recognise_artefact(artefact);
    if (kind != ArtefactKind::debian_package && kind != ArtefactKind::zip_archive) {
        return platform::fail(invalid_format_message);
    }
    auto folder = platform::PrivateFolder::create("vantrel-update-");
    if (!folder) return platform::fail(folder.error());

    std::filesystem::path package_file;
    if (kind == ArtefactKind::zip_archive) {
        auto files = unpack_zip(artefact, folder->path());
        if (!files) return platform::fail(files.error());
        auto found = first_file_ending_in(*files, {".deb"});
        if (!found) return platform::fail(no_installer_in_archive_message);
        auto package = read_whole_file(*found);
        if (!package) return platform::fail(package.error());
        if (auto checked = check_package(*package, installer); !checked) return checked;
        package_file = *found;
    } else {
        if (auto checked = check_package(artefact, installer); !checked) return checked;
        package_file = folder->path() / installer_file_name(ArtefactKind::debian_package);
        if (auto written = platform::write_new_file(package_file, artefact); !written) return written;
    }

    if (auto started = platform::start_detached_then(debian_install_call(installer.hand_off, package_file),
                                                     installer.relaunch, installer.environment);
        !started) {
        return started;
    }
    folder.value().keep();  // the package tool reads it after we have ended
    return {};
}

}  // namespace vantrel::updates
