/*
 * Turns the application's configuration into the texts a Debian package needs: CPack settings,
 * desktop entry, AppStream data, polkit policy and changelog. package_metadata comes first and is
 * where a bad version is refused; the generators then build their strings from its record and
 * report no failure. Free text passes through the escaping helper of its target format on the way
 * in. The PNG check stands apart and reads just an image's header.
 */
#include "packaging/package_files.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <utility>

#include "versions/debian_version.h"
#include "versions/semantic_version.h"

namespace vantrel::tools {
namespace {

// Debian wraps descriptions at 80 columns, one leading space included.
constexpr std::size_t description_width = 79;

// Works in UTC, so one release time gives the same text in every time zone. strftime returns 0
// when the text does not fit the 64 bytes, and the result is then empty.
std::string formatted_time(std::time_t time, const char* format) {
    std::tm parts{};
    gmtime_r(&time, &parts);
    std::array<char, 64> text{};
    return std::string(text.data(), std::strftime(text.data(), text.size(), format, &parts));
}

// Inside a quoted CMake argument.
std::string cmake_quoted(std::string_view text) {
    // An unescaped dollar sign could start a variable reference and a bare quote would end the
    // argument, so "costs $5" becomes "costs \$5". Line breaks pass unchanged, which the wrapped
    // description relies on.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '$') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A desktop entry's string value.
std::string desktop_value(std::string_view text) {
    // An entry ends at its line break, so a raw one inside a value would cut it short and turn the
    // rest into a line of its own.
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// Quotes are replaced too, because the results also go into double-quoted attributes. Apostrophes
// are not, so a result must not be put in a single-quoted one. Pass plain text: text already
// escaped would be escaped again.
std::string xml_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// Words joined into lines of at most `width` characters (a longer word stands alone).
std::string wrapped(std::string_view text, std::size_t width) {
    // Extraction splits at any white space, so line breaks and runs of spaces in the text are
    // lost.
    std::istringstream words{std::string(text)};
    std::string out, line, word;
    while (words >> word) {
        // The 1 is the joining space. At width 10, a line of 6 takes a word of 3 (6 + 1 + 3 = 10),
        // while a word of 4 makes 11 and starts a new line. The empty test keeps an overlong word
        // from putting out a blank line before it.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line gets no line break, and an empty text gives an empty string.
    return out + line;
}

}  // namespace

platform::Result<PackageMetadata> package_metadata(const shell::Configuration& configuration, std::string package_name,
                                                   std::string maintainer, std::string homepage,
                                                   std::time_t release_time) {
    // The parsed version serves to validate the text and derive the Debian form; the record keeps
    // the configured text itself.
    auto version = versions::SemanticVersion::parse(configuration.identity.version);
    if (!version) return platform::fail(version.error());
    auto debian_version = versions::debian_version_of(*version);
    if (!debian_version) return platform::fail(debian_version.error());
    return PackageMetadata{
        .package_name = std::move(package_name),
        .version = configuration.identity.version,
        .debian_version = std::move(debian_version).value(),
        .source_commit = configuration.identity.source_commit,
        .product_name = configuration.identity.product_name,
        .identifier = configuration.identity.identifier,
        .summary = configuration.packaging.summary,
        .description = configuration.packaging.description,
        .maintainer = std::move(maintainer),
        .homepage = std::move(homepage),
        .release_time = release_time,
    };
}

// The description is wrapped at 78, so that with the indenting space a line reaches 79 and stays
// below 80.
std::string cpack_settings(const PackageMetadata& m) {
    // CPack makes the summary the synopsis and indents the description's
    // lines below it by one space.
    return "set(CPACK_PACKAGE_VERSION " + cmake_quoted(m.version) + ")\n" + "set(CPACK_DEBIAN_PACKAGE_VERSION " +
           cmake_quoted(m.debian_version) + ")\n" + "set(CPACK_PACKAGE_DESCRIPTION_SUMMARY " + cmake_quoted(m.summary) +
           ")\n" + "set(CPACK_DEBIAN_PACKAGE_DESCRIPTION " +
           cmake_quoted(wrapped(m.description, description_width - 1)) + ")\n";
}

// The identifier must stay the same here and in appstream_metainfo, which names the entry as the
// identifier followed by ".desktop". Package name and identifier are written unescaped, so they
// must be plain words.
std::string desktop_entry(const PackageMetadata& m) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           desktop_value(m.product_name) + "\n" + "Comment=" + desktop_value(m.summary) + "\n" +
           "Exec=" + m.package_name + "\n" + "Icon=" + m.identifier + "\n" +
           "Terminal=false\n"
           "Categories=Development;\n"
           "Keywords=tests;testing;engine;\n"
           "StartupNotify=true\n"
           "StartupWMClass=" +
           m.identifier + "\n";
}

std::string appstream_metainfo(const PackageMetadata& m) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<component type=\"desktop-application\">\n"
           "  <id>" +
           xml_text(m.identifier) + "</id>\n" +
           "  <metadata_license>CC0-1.0</metadata_license>\n"
           "  <project_license>LicenseRef-proprietary</project_license>\n"
           "  <name>" +
           xml_text(m.product_name) + "</name>\n" + "  <summary>" + xml_text(m.summary) + "</summary>\n" +
           "  <description>\n    <p>" + xml_text(m.description) + "</p>\n  </description>\n" + "  <developer_name>" +
           xml_text(m.product_name) + "</developer_name>\n" + "  <url type=\"homepage\">" + xml_text(m.homepage) +
           "</url>\n" + "  <launchable type=\"desktop-id\">" + xml_text(m.identifier) + ".desktop</launchable>\n" +
           "  <provides>\n    <binary>" + xml_text(m.package_name) + "</binary>\n  </provides>\n" +
           "  <content_rating type=\"oars-1.1\"/>\n"
           "  <releases>\n    <release version=\"" +
           xml_text(m.version) + "\" date=\"" + formatted_time(m.release_time, "%Y-%m-%d") + "\"/>\n  </releases>\n" +
           "</component>\n";
}

// pkexec picks this action by the annotated path, so `installer` must be the path of the program
// it is asked to run. It also fills in $(command_line), which is how the installer's arguments
// reach the password dialog.
std::string polkit_policy(const PackageMetadata& m, std::string_view installer) {
    const std::string product = xml_text(m.product_name);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
           "  \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
           "<policyconfig>\n"
           "  <vendor>" +
           product + "</vendor>\n  <vendor_url>" + xml_text(m.homepage) + "</vendor_url>\n  <icon_name>" +
           xml_text(m.identifier) + "</icon_name>\n  <action id=\"" + xml_text(m.identifier) + ".update\">\n" +
           "    <description>Install an update of " + product + "</description>\n" +
           "    <message>Authentication is required to update " + product +
           ". The version, the SHA-256 of the package the application checked and its file follow the "
           "installer: $(command_line)</message>\n"
           "    <defaults>\n"
           "      <allow_any>auth_admin</allow_any>\n"
           "      <allow_inactive>auth_admin</allow_inactive>\n"
           "      <allow_active>auth_admin</allow_active>\n"
           "    </defaults>\n"
           "    <annotate key=\"org.freedesktop.policykit.exec.path\">" +
           xml_text(installer) + "</annotate>\n  </action>\n</policyconfig>\n";
}

std::string debian_changelog(const PackageMetadata& m) {
    std::string built_from;
    // With no commit known, the changelog just lacks this entry.
    if (!m.source_commit.empty()) {
        // "-dirty" is 6 characters: "abc123-dirty" has 12, so the first 6 are kept as the commit
        // and the suffix becomes words.
        const bool dirty = m.source_commit.ends_with("-dirty");
        built_from = "  * Built from commit " + m.source_commit.substr(0, m.source_commit.size() - (dirty ? 6 : 0)) +
                     (dirty ? ", with changes that were not committed" : "") + ".\n";
    }
    // The trailer's form is fixed by Debian: one space before the dashes and two between
    // maintainer and date. The literal +0000 is true because formatted_time works in UTC.
    return m.package_name + " (" + m.debian_version + ") stable; urgency=medium\n\n" + "  * " + m.product_name + " " +
           m.version + ".\n" + built_from + "\n -- " + m.maintainer + "  " +
           formatted_time(m.release_time, "%a, %d %b %Y %H:%M:%S +0000") + "\n";
}

platform::Result<int> square_png_edge(std::span<const std::uint8_t> bytes) {
    // Signature, then the IHDR chunk: length, type, width and height (big-endian).
    static constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 24 bytes are the signature (8), chunk length (4), type (4), width (4) and height (4). The
    // size is tested first, as the other tests and the reads below rely on it.
    if (bytes.size() < 24 || !std::equal(signature.begin(), signature.end(), bytes.begin()) ||
        std::string_view(reinterpret_cast<const char*>(bytes.data()) + 12, 4) != "IHDR") {
        return platform::fail("not a PNG image");
    }
    auto big_endian = [&](std::size_t at) {
        // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit an
        // int. The bytes 0, 0, 1, 0 give 256.
        return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
               (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    };
    const std::uint32_t width = big_endian(16), height = big_endian(20);
    if (width != height) return platform::fail("not square: " + std::to_string(width) + " x " + std::to_string(height));
    // Width equals height by now, so one test covers both. The bound of 4096 also keeps the
    // conversion to int exact.
    if (width == 0 || width > 4096) return platform::fail("no icon size: " + std::to_string(width));
    return static_cast<int>(width);
}

}  // namespace vantrel::tools
