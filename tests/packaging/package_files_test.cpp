// The package's texts read back by the programs that consume them: CMake reads
// the CPack settings, GLib the desktop entry, dpkg the changelog, xmllint the
// polkit action. Awkward texts survive the trip; the package carries the
// configuration's version in its Debian form; the themed icons are sized from
// the images themselves.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "packaging/package_files.h"
#include "shell/configuration.h"

namespace vantrel::tools {
namespace {

namespace fs = std::filesystem;

// Each test renders one text from package metadata, has an independent reader parse it, and
// compares the fields that come back with the metadata that went in, so escaping is judged by the
// reader's own rules. TempFile puts a text on disk, run starts the reader and hands back its
// standard output, and awkward_metadata supplies the quotes, dollars, brackets and backslashes.
// GLib parses the desktop entry in process. The version and icon tests call the packaging
// functions directly and pin their results and refusals.
struct ProgramRun {
    bool exited_ok = false;
    std::string output;
};

// Looks the program up on PATH and waits for it to end. Only standard output is captured; a
// program that can't be started records a test failure and returns exited_ok false with empty
// output.
ProgramRun run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    // The pointers refer into the strings of arguments, so that vector must stay unchanged until
    // the spawn returns.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    ProgramRun result;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &status,
                      &error)) {
        // When the spawn fails only error has been set, so it is the only thing to free on this
        // path.
        ADD_FAILURE() << arguments[0] << ": " << error->message;
        g_error_free(error);
        return result;
    }
    // True only for a normal exit with code 0; a nonzero code or death by a signal counts as
    // failure.
    result.exited_ok = g_spawn_check_wait_status(status, nullptr);
    result.output = out;
    g_free(out);
    return result;
}

// Keeps a text in a uniquely named file for as long as the object lives, so it must outlive each
// run that reads the path.
class TempFile {
public:
    explicit TempFile(const std::string& text) {
        // mkstemp replaces the six X characters in place and creates the file, hence the mutable
        // string.
        std::string name = (fs::temp_directory_path() / "vantrel-package-XXXXXX").string();
        const int fd = mkstemp(name.data());
        if (fd >= 0) close(fd);
        path_ = name;
        // The temporary stream is closed at the end of this statement, which flushes the text
        // before another program opens the file.
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() { fs::remove(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Fixed values that the expectations below repeat as literals. The version pair shows the Debian
// form: the hyphen before rc.1 becomes a tilde, which dpkg sorts before the plain 1.2.3, and the
// plus part stays. The -dirty suffix of the commit feeds the changelog test.
PackageMetadata awkward_metadata() {
    return {
        .package_name = "vantrel-desktop",
        .version = "1.2.3-rc.1+abc",
        .debian_version = "1.2.3~rc.1+abc",
        .source_commit = "0123456789abcdef0123456789abcdef01234567-dirty",
        .product_name = "Vantrel \"Test\" & <Co>",
        .identifier = "com.example.awkward",
        .summary = "Tests; ${HOME} stays \\ as $written",
        .description =
            "A description long enough to be wrapped onto several lines, holding \"quotes\", "
            "a backslash \\ and ${NOT_A_VARIABLE}; every word of it comes through whole and in "
            "order whatever the width of the lines.",
        .maintainer = "Ada Lovelace <ada@example.com>",
        .homepage = "https://example.com/?a=1&b=2",
        .release_time = 1'700'000'000,  // 2023-11-14 22:13:20 UTC
    };
}

TEST(PackageFiles, CMakeReadsTheCPackSettingsBackAsWritten) {
    const auto metadata = awkward_metadata();
    // The added message calls turn the settings into a script that prints each variable as CMake
    // understood it. The description comes last because it may span several lines.
    TempFile settings(cpack_settings(metadata) +
                      "message(\"${CPACK_DEBIAN_PACKAGE_VERSION}\")\n"
                      "message(\"${CPACK_PACKAGE_VERSION}\")\n"
                      "message(\"${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\")\n"
                      "message(\"${CPACK_DEBIAN_PACKAGE_DESCRIPTION}\")\n");
    // A plain message() writes to standard error, which run does not capture, so the shell
    // redirects it.
    const ProgramRun cmake =
        run({"sh", "-c", std::string(VANTREL_CMAKE_COMMAND) + " -P '" + settings.path().string() + "' 2>&1"});
    ASSERT_TRUE(cmake.exited_ok) << cmake.output;

    std::vector<std::string> lines;
    std::string line;
    for (std::istringstream in(cmake.output); std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 4u) << cmake.output;
    EXPECT_EQ(lines[0], metadata.debian_version);
    EXPECT_EQ(lines[1], metadata.version);
    EXPECT_EQ(lines[2], metadata.summary);
    std::string words;
    for (std::size_t i = 3; i < lines.size(); ++i) {
        // One column is reserved for the indent: a line of 78 characters gives 78 + 1 = 79 and
        // passes, one of 79 fails.
        EXPECT_LE(lines[i].size() + 1, 79u) << "indented by CPack, the line must fit 80 columns: " << lines[i];
        // Joining with single spaces restores the description only if it was broken at spaces; a
        // lost word, a split word or a blank line makes the comparison fail.
        words += (words.empty() ? "" : " ") + lines[i];
    }
    EXPECT_EQ(words, metadata.description);
}

TEST(PackageFiles, ThePackageCarriesTheConfiguredVersionInDebiansForm) {
    // The expected strings below are tied to the compiled configuration, so a change of its
    // version has to be repeated in them.
    auto metadata = package_metadata(shell::compiled_configuration(), "vantrel-desktop", "A <a@b.c>", "https://x", 0);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->version, "0.1.0-build.7+569be990e358");
    EXPECT_EQ(metadata->debian_version, "0.1.0~build.7+569be990e358");
    EXPECT_NE(cpack_settings(*metadata).find("set(CPACK_DEBIAN_PACKAGE_VERSION \"0.1.0~build.7+569be990e358\")"),
              std::string::npos);

    auto configuration = shell::compiled_configuration();
    // The pre-release part holds a hyphen of its own, which Debian would read as the start of a
    // package revision.
    configuration.identity.version = "1.0.0-pre-release";
    EXPECT_FALSE(package_metadata(configuration, "vantrel-desktop", "A <a@b.c>", "https://x", 0))
        << "a version without a Debian form makes no package";
}

TEST(PackageFiles, GLibReadsTheDesktopEntryBackAndItNamesTheIdentifierAsWindowClass) {
    auto metadata = awkward_metadata();
    // A key file entry occupies one line, so the newline and the backslash must both be written as
    // escapes.
    metadata.summary = "Two\nlines with a \\ backslash";
    const std::string text = desktop_entry(metadata);
    GKeyFile* entry = g_key_file_new();
    GError* error = nullptr;
    ASSERT_TRUE(g_key_file_load_from_data(entry, text.data(), text.size(), G_KEY_FILE_NONE, &error)) << error->message;
    auto value = [&](const char* key) {
        // This getter undoes the escapes, so the result can be compared with the unescaped
        // metadata.
        gchar* found = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
        std::string out = found ? found : "(missing)";
        g_free(found);
        return out;
    };
    EXPECT_EQ(value("Name"), metadata.product_name);
    EXPECT_EQ(value("Comment"), metadata.summary);
    EXPECT_EQ(value("Exec"), "vantrel-desktop");
    EXPECT_EQ(value("Icon"), "com.example.awkward");
    EXPECT_EQ(value("StartupWMClass"), "com.example.awkward");
    g_key_file_free(entry);
}

TEST(PackageFiles, ThePolkitActionNamesTheApplicationAndTheRootSide) {
    const auto metadata = awkward_metadata();
    TempFile policy(polkit_policy(metadata, "/usr/lib/vantrel-desktop/vantrel-update-installer"));
    // XPath string() returns text with its entities decoded, and an empty string for a node that
    // isn't there, so a missing node shows up in the comparison and not in the exit status. For
    // output that is empty or all newlines, find_last_not_of gives npos, and npos + 1 wraps to 0,
    // leaving an empty string.
    const auto text = [&](const char* path) {
        const ProgramRun read =
            run({"xmllint", "--nonet", "--xpath", std::string("string(") + path + ")", policy.path().string()});
        EXPECT_TRUE(read.exited_ok) << path;
        return read.output.substr(0, read.output.find_last_not_of('\n') + 1);
    };
    EXPECT_EQ(text("/policyconfig/action/@id"), "com.example.awkward.update");
    EXPECT_EQ(text("/policyconfig/action/annotate[@key='org.freedesktop.policykit.exec.path']"),
              "/usr/lib/vantrel-desktop/vantrel-update-installer");
    const auto message = text("/policyconfig/action/message");
    EXPECT_NE(message.find("update Vantrel \"Test\" & <Co>."), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("$(command_line)")) << "polkit puts the version there: " << message;
    EXPECT_EQ(text("/policyconfig/action/defaults/allow_active"), "auth_admin") << "asked for at every install";
}

TEST(PackageFiles, DpkgReadsTheChangelog) {
    const auto metadata = awkward_metadata();
    TempFile changelog(debian_changelog(metadata));
    // Asks dpkg for one field by name and strips the newlines that end its output.
    auto field = [&](const char* name) {
        const ProgramRun parsed = run({"dpkg-parsechangelog", "-l", changelog.path().string(), "-S", name});
        EXPECT_TRUE(parsed.exited_ok) << name;
        auto text = parsed.output;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    EXPECT_EQ(field("Source"), "vantrel-desktop");
    EXPECT_EQ(field("Version"), "1.2.3~rc.1+abc");
    EXPECT_EQ(field("Maintainer"), "Ada Lovelace <ada@example.com>");
    // dpkg derives this from the date in the changelog's trailer, so equality shows that the
    // written date converts back to release_time.
    EXPECT_EQ(field("Timestamp"), "1700000000");
    const auto changes = field("Changes");
    // The commit's -dirty suffix must appear as words, not as part of the hash.
    EXPECT_TRUE(
        changes.ends_with("\n.\n  * Vantrel \"Test\" & <Co> 1.2.3-rc.1+abc.\n  * Built from commit "
                          "0123456789abcdef0123456789abcdef01234567, with changes that were not committed."))
        << changes;
}

TEST(PackageFiles, ThemedIconsAreSizedFromTheImageAndOnlySquarePngsQualify) {
    struct Case {
        std::string file;
        int edge;  // 0: refused
    };
    // The @2x file is named for 128 but holds 256 pixels, which shows that the name plays no part.
    const Case cases[] = {
        {"icons/production/32x32.png", 32},       {"icons/production/128x128.png", 128},
        {"icons/production/128x128@2x.png", 256}, {"icons/production/icon.icns", 0},
        {"icons/production/icon.ico", 0},
    };
    for (const auto& c : cases) {
        std::ifstream in(std::string(VANTREL_SHELL_SOURCE_DIR) + "/" + c.file, std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        // A file that failed to open also yields no bytes, and would let the cases that expect a
        // refusal pass for the wrong reason.
        ASSERT_FALSE(bytes.empty()) << c.file;
        auto edge = square_png_edge(bytes);
        EXPECT_EQ(edge ? *edge : 0, c.edge) << c.file;
    }

    std::ifstream in(std::string(VANTREL_SHELL_SOURCE_DIR) + "/icons/production/32x32.png", std::ios::binary);
    std::vector<std::uint8_t> wide{std::istreambuf_iterator<char>(in), {}};
    // In a PNG the width is a big-endian number in bytes 16 to 19, after the signature and the
    // chunk's length and type, so byte 19 is its lowest byte.
    wide[19] = 64;  // width 64, height 32
    auto refused = square_png_edge(wide);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not square: 64 x 32");
    // Twenty bytes end right after the width; the height would take bytes 20 to 23.
    EXPECT_FALSE(square_png_edge(std::span(wide).first(20))) << "a header cut short";
}

}  // namespace
}  // namespace vantrel::tools
