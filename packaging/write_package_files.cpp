// write_package_files <shell folder> <package name> <maintainer> <homepage> <release time> <output folder>
// Writes what the Debian package takes from the compiled configuration (see
// package_files.h): <output>/cpack-settings.cmake, <output>/changelog, and
// <output>/share/ laid out as /usr/share (desktop entry, AppStream data, the
// packaging's PNG icons in the hicolor theme). The release time is in seconds
// since the epoch.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "packaging/package_files.h"
#include "shell/configuration.h"

namespace {

namespace fs = std::filesystem;
using vantrel::platform::fail;
using vantrel::platform::Status;

Status write_file(const fs::path& file, std::string_view text) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return fail("cannot write " + file.string());
    return {};
}

Status write_files(const fs::path& shell_folder, const vantrel::tools::PackageMetadata& metadata, const fs::path& out) {
    using namespace vantrel::tools;
    const fs::path share = out / "share";
    std::error_code error;
    fs::remove_all(share, error);  // nothing left from an earlier identity
    const std::pair<fs::path, std::string> texts[] = {
        {out / "cpack-settings.cmake", cpack_settings(metadata)},
        {out / "changelog", debian_changelog(metadata)},
        {share / "applications" / (metadata.identifier + ".desktop"), desktop_entry(metadata)},
        {share / "metainfo" / (metadata.identifier + ".metainfo.xml"), appstream_metainfo(metadata)},
        {share / "polkit-1" / "actions" / (metadata.identifier + ".update.policy"),
         polkit_policy(metadata, "/usr/lib/" + metadata.package_name + "/vantrel-update-installer")},
    };
    for (const auto& [file, text] : texts) {
        if (auto written = write_file(file, text); !written) return written;
    }
    for (const auto& icon : vantrel::shell::compiled_configuration().packaging.icon_files) {
        if (fs::path(icon).extension() != ".png") continue;  // other systems' formats
        std::ifstream in(shell_folder / icon, std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        auto edge = square_png_edge(bytes);
        if (!edge) return fail(icon + ": " + edge.error());
        const auto size = std::to_string(*edge) + "x" + std::to_string(*edge);
        const fs::path themed = share / "icons" / "hicolor" / size / "apps" / (metadata.identifier + ".png");
        if (auto written =
                write_file(themed, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            !written) {
            return written;
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: write_package_files <shell folder> <package name> <maintainer> <homepage> "
                     "<release time> <output folder>\n";
        return 2;
    }
    auto metadata = vantrel::tools::package_metadata(vantrel::shell::compiled_configuration(), argv[2], argv[3],
                                                     argv[4], std::strtoll(argv[5], nullptr, 10));
    if (!metadata) {
        std::cerr << "write_package_files: " << metadata.error() << "\n";
        return 1;
    }
    if (auto written = write_files(argv[1], *metadata, argv[6]); !written) {
        std::cerr << "write_package_files: " << written.error() << "\n";
        return 1;
    }
    return 0;
}
