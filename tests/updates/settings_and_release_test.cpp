// The updater's pure pieces: settings and their build failures, manifest
// addresses, platform keys, the release record, and the Windows installer
// command lines (checked here as functions; they run on Windows builds).
#include <gtest/gtest.h>

#include "updates/release.h"
#include "updates/settings.h"
#include "updates/windows_installer.h"

namespace vantrel::updates {
namespace {

using nlohmann::json;

// Each row feeds one JSON object to read_updater_settings. A refused row must match the whole
// message, so rewording an error in the reader breaks this table.
TEST(UpdaterSettings, EndpointsMustExistAndBeSecureUnlessAllowed) {
    struct Case {
        json settings;
        std::string failure;  // empty: accepted
    };
    // One plain http entry refuses the whole list even when an https entry stands before it. The
    // override flag has to be true; spelling it out as false changes nothing. json::array() is
    // written out because empty braces would not give a JSON array.
    const std::vector<Case> cases = {
        {{{"endpoints", {"https://example.com/latest.json"}}, {"pubkey", "k"}}, ""},
        {{{"endpoints", json::array()}, {"pubkey", "k"}}, no_endpoints_message},
        {{{"pubkey", "k"}}, no_endpoints_message},
        {{{"endpoints", {"https://a/1", "http://b/2"}}, {"pubkey", "k"}}, insecure_endpoint_message},
        {{{"endpoints", {"ftp://b/2"}}, {"pubkey", "k"}}, insecure_endpoint_message},
        {{{"endpoints", {"http://b/2"}}, {"pubkey", "k"}, {"dangerousInsecureTransportProtocol", true}}, ""},
        {{{"endpoints", {"http://b/2"}}, {"pubkey", "k"}, {"dangerousInsecureTransportProtocol", false}},
         insecure_endpoint_message},
        {{{"endpoints", "https://a"}, {"pubkey", "k"}}, "`endpoints` must be an array of strings"},
        {{{"endpoints", {"https://a"}}}, "`pubkey` is missing or not a string"},
        {{{"endpoints", {"https://a"}}, {"pubkey", "k"}, {"windows", {{"installMode", "loud"}}}},
         "`installMode` must be `basicUi`, `quiet` or `passive`, not `loud`"},
    };
    for (const auto& c : cases) {
        auto read = read_updater_settings(c.settings);
        // error() is asked for only when the read failed, and an accepted row compares as the
        // empty string. The dumped settings identify the failing row, since the loop carries on
        // past a mismatch.
        EXPECT_EQ(read.ok() ? "" : read.error(), c.failure) << c.settings.dump();
    }

    // With no windows object at all, the reader falls back to passive mode and an empty argument
    // list. The ASSERT ends the test before the arrow would be used on a failed result.
    auto defaults = read_updater_settings({{"endpoints", {"https://a"}}, {"pubkey", "k"}});
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->install_mode, InstallMode::passive);
    EXPECT_TRUE(defaults->installer_arguments.empty());
    auto windows = read_updater_settings({{"endpoints", {"https://a"}},
                                          {"pubkey", "k"},
                                          {"windows", {{"installMode", "quiet"}, {"installerArgs", {"/D=x"}}}}});
    ASSERT_TRUE(windows.ok());
    EXPECT_EQ(windows->install_mode, InstallMode::quiet);
    EXPECT_EQ(windows->installer_arguments, std::vector<std::string>{"/D=x"});
}

TEST(ManifestAddress, PlaceholdersAreFilledInPlainAndPercentEncodedForm) {
    const BuildTarget marked{"linux", "x86_64", "deb"};
    // The empty third field stands for a build without a bundle mark; a bundle_type placeholder
    // then becomes the word unknown, so the address never gets an empty path segment.
    const BuildTarget unmarked{"windows", "x86_64", ""};
    struct Case {
        std::string url;
        BuildTarget target;
        std::string filled;
    };
    // The version goes in verbatim, its plus sign included. Encoded braces match with upper or
    // lower case hex digits, so both %7B and %7b work. Unknown names and unbalanced braces stay as
    // they were, as the last row shows.
    const std::vector<Case> cases = {
        {"https://h/desktop/latest.json", marked, "https://h/desktop/latest.json"},
        {"https://h/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", marked,
         "https://h/linux/x86_64/0.1.0-build.7+569be990e358?b=deb"},
        {"https://h/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d/%7B%7Bbundle_type%7D%7D", unmarked,
         "https://h/windows-x86_64/unknown"},
        {"https://h/{{unknown}}/{{target}/{target}}", marked, "https://h/{{unknown}}/{{target}/{target}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fill_placeholders(c.url, "0.1.0-build.7+569be990e358", c.target), c.filled) << c.url;
    }
}

// The order of the returned keys matters, because choose_artefact takes the first one that the
// release lists.
TEST(PlatformKeys, TheMarkedKindIsTriedBeforePlatformAndArchitecture) {
    EXPECT_EQ(platform_keys({"windows", "x86_64", "nsis"}),
              (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
    // Without a mark there is just the one key, with no trailing dash.
    EXPECT_EQ(platform_keys({"linux", "x86_64", ""}), (std::vector<std::string>{"linux-x86_64"}));
    // The call names no platform, so this line expects the build running the tests to be a Linux
    // one.
    EXPECT_EQ(this_build_target("").platform, "linux");
}

TEST(ReleaseRecord, VersionsAndDatesAreReadOrRefusedWithTheirDescription) {
    struct Case {
        std::string manifest;
        std::string version_or_failure;
    };
    // This fragment has no trailing comma, so every row that uses it must place it last in its
    // object.
    const std::string artefact = R"("url": "https://h/a.deb", "signature": "c2ln")";
    // Leading v letters are dropped, so vvv0.1.1 reads as 0.1.1, and name serves when version is
    // absent. Dates may carry second 60, a fraction and a numeric offset. 2026 is not a leap year,
    // so 29 February is refused. A space in place of the T is not what fails the next row; the
    // absent offset is. One incomplete platform entry refuses the whole release.
    const std::vector<Case> cases = {
        {R"({"version": "0.1.0-build.8", )" + artefact + "}", "0.1.0-build.8"},
        {R"({"version": "vvv0.1.1", "unknown": [1], )" + artefact + "}", "0.1.1"},
        {R"({"name": "v2.0.0", )" + artefact + "}", "2.0.0"},
        {R"({"version": "0.2.0", "pub_date": "2026-02-28T23:59:60.123+05:30", "notes": "n", )" + artefact + "}",
         "0.2.0"},
        {R"({"version": "0.2.0", "pub_date": "2026-02-29T10:00:00Z", )" + artefact + "}",
         "invalid value for `pub_date`: invalid day of the month"},
        {R"({"version": "0.2.0", "pub_date": "2026-01-02 10:00:00", )" + artefact + "}",
         "invalid value for `pub_date`: missing the time offset"},
        {R"({"version": "0.2", )" + artefact + "}", "`version` is not a semantic version: "},
        {R"({)" + artefact + "}", "`version` is missing"},
        {R"({"version": "0.2.0", "signature": "c2ln"})", "the `url` field was not set on the updater response"},
        {R"({"version": "0.2.0", "url": "https://h/a"})", "the `signature` field was not set on the updater response"},
        {R"({"version": "0.2.0", "url": "a.deb", "signature": "s"})", "`url` is not an absolute URL: a.deb"},
        {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://h/a"}}})",
         "`signature` in `platforms.linux-x86_64` is missing"},
        {R"([1, 2])", "the release must be a JSON object"},
    };
    for (const auto& c : cases) {
        auto release = read_release(c.manifest);
        const std::string seen = release.ok() ? release->version.to_string() : release.error();
        // Only the start is compared, because the semantic version message continues after its
        // colon with details the table leaves out.
        EXPECT_TRUE(seen.starts_with(c.version_or_failure)) << c.manifest << "\n -> " << seen;
    }
    auto not_json = read_release("<html>not json</html>");
    ASSERT_FALSE(not_json.ok());
    // The wording comes from the JSON library, so only a fragment of it is checked.
    EXPECT_NE(not_json.error().find("parse error"), std::string::npos) << not_json.error();
}

TEST(ReleaseRecord, TheArtefactIsTheFirstListedPlatformKeyOrTheTopLevelOne) {
    // The plain key is listed first in the JSON on purpose: the caller's key order must decide,
    // not the manifest's. The top-level url is there to prove that it loses to platforms.
    auto release = read_release(R"({"version": "1.0.0", "url": "https://ignored/x", "signature": "ignored",
        "platforms": {"windows-x86_64": {"url": "https://h/plain", "signature": "p"},
                      "windows-x86_64-nsis": {"url": "https://h/nsis", "signature": "n"}}})");
    ASSERT_TRUE(release.ok()) << release.error();
    EXPECT_EQ(choose_artefact(*release, {"windows-x86_64-nsis", "windows-x86_64"})->url, "https://h/nsis");
    EXPECT_EQ(choose_artefact(*release, {"windows-x86_64"})->url, "https://h/plain");
    // No key matches here, and the top-level url is still not used as a fallback; the error names
    // all the tried keys in order.
    auto missing = choose_artefact(*release, {"windows-aarch64-nsis", "windows-aarch64"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "None of the fallback platforms `windows-aarch64-nsis, windows-aarch64` were found in the response "
              "`platforms` object");

    // Without a platforms object the top-level pair is returned whatever keys are passed.
    auto top_level = read_release(R"({"version": "1.0.0", "url": "https://h/top", "signature": "t"})");
    ASSERT_TRUE(top_level.ok());
    EXPECT_EQ(choose_artefact(*top_level, {"linux-x86_64"})->url, "https://h/top");
}

TEST(WindowsInstaller, ExecutableSwitchesByModeThenUpdateArgsAndTheApplicationsArguments) {
    struct Case {
        InstallMode mode;
        std::vector<std::string> application_arguments;
        std::vector<std::string> installer_arguments;
        std::string parameters;
    };
    // Passive gives /P /R and quiet gives /S /R, while basic_ui adds neither. Application
    // arguments are quoted when empty, when they contain a space or tab, or when they start with a
    // slash; installer arguments go in as given. Inside quotes a trailing backslash is doubled, as
    // it would otherwise escape the closing quote, and an inner quote gets a backslash.
    const std::vector<Case> cases = {
        {InstallMode::passive, {}, {}, "/P /R /UPDATE /ARGS"},
        {InstallMode::quiet, {}, {}, "/S /R /UPDATE /ARGS"},
        {InstallMode::basic_ui, {}, {"/D=C:\\x"}, "/UPDATE /ARGS /D=C:\\x"},
        {InstallMode::passive,
         {"plain", "", "two words", "/flag", "tab\there"},
         {},
         "/P /R /UPDATE /ARGS plain \"\" \"two words\" \"/flag\" \"tab\there\""},
        {InstallMode::passive,
         {"C:\\dir with space\\", "say \"hi\""},
         {},
         "/P /R /UPDATE /ARGS \"C:\\dir with space\\\\\" \"say \\\"hi\\\"\""},
    };
    for (const auto& c : cases) {
        auto launch = executable_installer_launch("C:\\Temp\\u\\update.exe", c.mode, c.application_arguments,
                                                  c.installer_arguments);
        EXPECT_EQ(launch.program, "C:\\Temp\\u\\update.exe");
        EXPECT_EQ(launch.parameters, c.parameters);
    }
    // The same launch also offers its switches as a list; /ARGS stays at the end even with nothing
    // to follow it.
    EXPECT_EQ(executable_installer_launch("x.exe", InstallMode::passive, {}, {}).arguments,
              (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS"}));
}

TEST(WindowsInstaller, MsiGoesThroughMsiexecWithTheModeSwitchAndTheRelaunchProperties) {
    auto passive = msi_installer_launch("C:\\Temp\\u\\update.msi", InstallMode::passive, {}, {}, "C:\\Windows");
    EXPECT_EQ(passive.program, "C:\\Windows\\System32\\msiexec.exe");
    // LAUNCHAPPARGS is present even without application arguments, as a pair of quotes around
    // nothing.
    EXPECT_EQ(passive.arguments,
              (std::vector<std::string>{"/i", "C:\\Temp\\u\\update.msi", "/passive", "/promptrestart",
                                        "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\""}));
    EXPECT_EQ(passive.parameters,
              "/i C:\\Temp\\u\\update.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");

    // Without a Windows directory the bare program name is used, leaving the system to find it.
    EXPECT_EQ(msi_installer_launch("u.msi", InstallMode::quiet, {}, {}, std::nullopt).program, "msiexec.exe");
    // Quoting happens twice here. First say "hi" becomes "say \"hi\"", as for the executable
    // installer. Then each quote in the joined arguments is doubled and the whole is wrapped in
    // quotes, since msiexec reads a doubled quote inside a property value as a literal one.
    // Installer arguments land between /promptrestart and the properties.
    auto quoted = msi_installer_launch("C:\\Users\\Ada Lovelace\\u.msi", InstallMode::basic_ui,
                                       {"--name", "say \"hi\""}, {"/l*v", "log.txt"}, "C:\\Windows");
    EXPECT_EQ(quoted.parameters,
              "/i \"C:\\Users\\Ada Lovelace\\u.msi\" /qb+ /promptrestart /l*v log.txt AUTOLAUNCHAPP=True "
              "LAUNCHAPPARGS=\"--name \"\"say \\\"\"hi\\\"\"\"\"\"");
    // Index 2 is the mode switch, after /i and the package path.
    EXPECT_EQ(msi_installer_launch("u.msi", InstallMode::quiet, {}, {}, "D:\\W").arguments[2], "/quiet");
}

}  // namespace
}  // namespace vantrel::updates
