// Signatures made by Debian's minisign, packages built by dpkg-deb and ZIP
// archives (hostile ones too), read and checked by the updater.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/private_folder.h"
#include "update_fixtures.h"
#include "updates/artefact.h"
#include "updates/debian_package.h"
#include "updates/minisign.h"

namespace vantrel::updates {
namespace {

using testing::SigningKey;

// Each row pairs a key, a signature and data, and the verifier's error text is what is compared.
// Key and signature go in as base64 around minisign's own text, so a row can break the outer
// encoding, the form inside it or the match with the data.
TEST(Minisign, BothAlgorithmsVerifyAndAnythingElseFailsWithTheVerifiersDescription) {
    const SigningKey key;
    const SigningKey other_key;
    const std::string artefact = "release bytes\n\x01\x02";
    const auto prehashed = key.sign(artefact, SigningKey::Algorithm::prehashed);
    const auto legacy = key.sign(artefact, SigningKey::Algorithm::legacy);

    struct Case {
        const char* what;
        std::string public_key, signature, data;
        std::string failure;  // prefix; empty: verified
    };
    // The two tampered rows change the data differently: one appends a byte, the other turns `r`
    // into `R` and keeps the length. In the last row the outer base64 is good and the trouble lies
    // inside, where `AAAA` decodes to three bytes, far too few for a key.
    const std::vector<Case> cases = {
        {"prehashed", key.public_key_base64(), prehashed, artefact, ""},
        {"legacy", key.public_key_base64(), legacy, artefact, ""},
        {"another key", other_key.public_key_base64(), prehashed, artefact,
         "the signature was made with a different key than the configured public key"},
        {"tampered bytes", key.public_key_base64(), prehashed, artefact + "x",
         "the signature does not match the downloaded file"},
        {"tampered bytes, legacy", key.public_key_base64(), legacy, "Release bytes\n\x01\x02",
         "the signature does not match the downloaded file"},
        {"signature not base64", key.public_key_base64(), "not base64 at all!", artefact, "The signature "},
        {"signature of no minisign form", key.public_key_base64(), testing::base64("hello"), artefact,
         "invalid signature: "},
        {"key not base64", "%%%", prehashed, artefact, "the configured public key is not valid base64"},
        {"key of no minisign form", testing::base64("untrusted comment: x\nAAAA\n"), prehashed, artefact,
         "invalid public key: "},
    };
    for (const auto& c : cases) {
        auto verified = verify_release_signature(c.public_key, c.signature, c.data);
        const std::string seen = verified.ok() ? "" : verified.error();
        // An empty prefix needs its own branch: every string starts with "", so `starts_with`
        // alone would let a refused signature pass for a verified one.
        EXPECT_TRUE(c.failure.empty() ? seen.empty() : seen.starts_with(c.failure)) << c.what << ": " << seen;
    }
}

TEST(Minisign, Base64IsStandardBase64) {
    using namespace std::string_literals;
    // Four digits of value 63 are 24 one bits, hence three bytes of 0xff. In the line after it a
    // line break between two complete groups is skipped: `QUJD` gives ABC and `REVG` gives DEF.
    EXPECT_EQ(decode_base64("////").value(), "\xff\xff\xff"s);
    EXPECT_EQ(decode_base64("QUJD\nREVG").value(), "ABCDEF");
    // A byte of 0x80 or above is no base64 digit (libsodium alone would read it as "/").
    for (const auto& text : {"\x80///"s, "///\xff"s, "QUJ\xc3\xa9"s, "QUJD-A=="s, "QUJD_A=="s}) {
        // The last two texts use `-` and `_`, the digits of the URL-safe alphabet, in otherwise
        // well-padded base64, so only the foreign digit can be the reason for the refusal.
        EXPECT_FALSE(decode_base64(text).ok()) << text;
    }
    // Nor does a signature that would verify with such a byte in place of a "/".
    const SigningKey key;
    const auto signature = key.sign("bytes");
    ASSERT_TRUE(verify_release_signature(key.public_key_base64(), signature, "bytes").ok());
    auto altered = signature;
    for (char& c : altered) {
        // 0xaf is `/` (0x2f) with its top bit set.
        if (c == '/') c = '\xaf';
    }
    // The key is made afresh, so the signature differs from run to run and may hold no `/`.
    // Nothing was altered then, and expecting a refusal would fail the test by chance.
    if (altered != signature) {
        auto verified = verify_release_signature(key.public_key_base64(), altered, "bytes");
        EXPECT_FALSE(verified.ok());
    }
}

TEST(Minisign, AnAlteredTrustedCommentBreaksTheGlobalSignature) {
    const SigningKey key;
    auto text = decode_base64(key.sign("bytes"));
    ASSERT_TRUE(text.ok());
    std::string altered = *text;
    // The leading line break matters: minisign's first line, `untrusted comment: `, contains
    // `trusted comment: ` too and would be found first. The text searched for is 18 characters
    // long, so `at` is the first character of the comment itself.
    const auto at = altered.find("\ntrusted comment: ") + 18;
    altered.insert(at, "x");
    // The signed bytes are still "bytes" and their own signature is untouched, so only the global
    // signature, which covers the trusted comment, can fail.
    auto verified = verify_release_signature(key.public_key_base64(), testing::base64(altered), "bytes");
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), "the signature's trusted comment does not match its global signature");
}

TEST(ArtefactKind, IsRecognisedByItsFirstBytes) {
    using namespace std::string_literals;
    const auto deb = testing::build_debian_package({});
    struct Case {
        std::string bytes;
        std::optional<ArtefactKind> kind;
    };
    // The `s` suffix keeps a zero byte inside a text, which a plain literal would end at. An ar
    // archive alone is not enough for a Debian package: the one whose first member is `other.txt`
    // is recognised as nothing, as is empty input.
    const std::vector<Case> cases = {
        {"MZ\x90\x00"s, ArtefactKind::windows_executable},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest"s, ArtefactKind::msi_package},
        {"PK\x03\x04"s, ArtefactKind::zip_archive},
        {"PK\x05\x06"s, ArtefactKind::zip_archive},
        {"PK\x07\x08"s, ArtefactKind::zip_archive},
        {"PK\x01\x02"s, std::nullopt},
        {deb, ArtefactKind::debian_package},
        {"!<arch>\nother.txt       "s + std::string(60, ' '), std::nullopt},
        {"#!/bin/sh\n"s, std::nullopt},
        {""s, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(recognise_artefact(c.bytes), c.kind) << c.bytes.substr(0, 12);
}

TEST(ZipEntryName, OnlyRelativeNamesInsideTheFolderAreAccepted) {
    // Dots are judged by path component: `name..with..dots` is an ordinary name, while `..` as a
    // whole component is refused. A trailing slash, as folder entries have, is accepted.
    for (const char* safe : {"update.deb", "dir/update.deb", "dir/", "a/b/c.txt", "name..with..dots"}) {
        EXPECT_TRUE(check_entry_name(safe).ok()) << safe;
    }
    // Besides ways out of the folder, names that could be read in two ways are refused: an empty
    // component (`a//b`), a `.` component, a backslash, a drive prefix and a line break.
    for (const char* hostile : {"", "../evil", "dir/../../evil", "/etc/evil", "dir\\..\\evil", "C:evil", "C:/evil",
                                "a//b", "./a", "a/./b", "..", "a\nb"}) {
        EXPECT_FALSE(check_entry_name(hostile).ok()) << hostile;
    }
}

TEST(ZipUnpacking, UnpacksInOrderAndRefusesHostileArchivesWithoutWritingOutsideItsFolder) {
    const std::string deb = testing::build_debian_package({});
    testing::TempFolder folder;
    // The file `docs/readme.txt` comes before the entry of its folder, so unpacking has to create
    // the folder for the file and then accept that it exists.
    auto files = unpack_zip(testing::build_zip({{"docs/readme.txt", "read me"},
                                                {"docs/", ""},
                                                {"tools\\notes.txt", "notes"},
                                                {"first.DEB", deb},
                                                {"second.deb", "second"}}),
                            folder.path());
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_EQ(testing::read_file(folder.path() / "docs/readme.txt"), "read me");
    // libarchive reads "\" as the folder separator some Windows tools wrote.
    EXPECT_EQ(testing::read_file(folder.path() / "tools/notes.txt"), "notes");
    // The ending is compared without regard to case and the archive's order decides: `first.DEB`
    // wins over `second.deb`.
    EXPECT_EQ(first_file_ending_in(*files, {".deb"}), folder.path() / "first.DEB");
    EXPECT_EQ(first_file_ending_in(*files, {".exe", ".msi"}), std::nullopt);

    struct Case {
        const char* what;
        std::vector<testing::ZipEntry> entries;
        const char* reason;  // what the refusal names
    };
    // The first row puts a harmless `ok.txt` ahead of the hostile name. A check made entry by
    // entry while unpacking would have written it, and the test for an empty folder below would
    // show that.
    const std::vector<Case> hostile = {
        {"parent folder", {{"ok.txt", "fine"}, {"../escaped.txt", "evil"}}, "(relative path component)"},
        {"absolute path", {{"/tmp/vantrel-escaped.txt", "evil"}}, "(absolute path)"},
        {"backslash path", {{"..\\escaped.txt", "evil"}}, "(relative path component)"},
        {"drive letter", {{"C:escaped.txt", "evil"}}, "(drive letter or stream name)"},
        {"symbolic link", {{"link", "/etc/passwd", true}}, "symbolic link entry"},
    };
    for (const auto& c : hostile) {
        testing::TempFolder parent;
        // The target is a folder inside the test's own one, so `../escaped.txt` would land in
        // `parent`, where it can be looked for and is cleared away.
        const auto target = parent.path() / "unpacked";
        std::filesystem::create_directory(target);
        auto unpacked = unpack_zip(testing::build_zip(c.entries), target);
        ASSERT_FALSE(unpacked.ok()) << c.what;
        EXPECT_TRUE(unpacked.error().starts_with("the archive holds")) << c.what << ": " << unpacked.error();
        EXPECT_NE(unpacked.error().find(c.reason), std::string::npos) << c.what << ": " << unpacked.error();
        EXPECT_TRUE(std::filesystem::is_empty(target)) << c.what << ": names are checked before anything is written";
        EXPECT_FALSE(std::filesystem::exists(parent.path() / "escaped.txt")) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/vantrel-escaped.txt"));

    testing::TempFolder bounded;
    // Either file fits the limit of 5000 bytes and the two together, 6000, do not: the bound is on
    // the sum of what is unpacked, not on one entry.
    auto too_large = unpack_zip(testing::build_zip({{"a", std::string(3000, 'a')}, {"b", std::string(3000, 'b')}}),
                                bounded.path(), 5000);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), "the archive unpacks to more than its size limit");

    testing::TempFolder broken;
    EXPECT_FALSE(unpack_zip("PK\x03\x04 not really a zip", broken.path()).ok());
}

TEST(DebianControl, IsReadFromThePackageWhateverItsCompression) {
    for (const char* compression : {"gzip", "xz", "zstd"}) {
        auto control = read_debian_control(testing::build_debian_package({.compression = compression}));
        ASSERT_TRUE(control.ok()) << compression << ": " << control.error();
        EXPECT_EQ(control->at("Package"), "vantrel-desktop");
        EXPECT_EQ(control->at("Version"), "0.1.0~build.8");
        EXPECT_EQ(control->at("Architecture"), "amd64");
        // A continued field is joined with a line break, without the space that marks the
        // continuation in a control file.
        EXPECT_EQ(control->at("Description"), "test package\na longer description");
    }
    // The archive mark alone, with no members after it, has no control data to read.
    EXPECT_FALSE(read_debian_control("!<arch>\n").ok());
    EXPECT_FALSE(read_debian_control("not a package").ok());
}

TEST(DebianControl, OnlyANewerBuildOfThisPackageForThisMachineAndTheReleaseItWasDownloadedForPasses) {
    auto running = versions::SemanticVersion::parse("0.1.0-build.7+569be990e358");
    ASSERT_TRUE(running.ok());
    struct Case {
        testing::DebianPackage package;
        std::string failure;            // prefix; empty: passes
        const char* release = nullptr;  // the release it was downloaded for, when known
    };
    // In dpkg's order `~` sorts before the end of a text, so `0.1.0~build.8` is below `0.1.0`, and
    // both are above the running build 7. What follows `+` counts as well: e359 is newer than
    // e358, and the same version again is not newer.
    const std::vector<Case> cases = {
        {{.version = "0.1.0~build.8"}, ""},
        {{.version = "0.1.0"}, ""},
        {{.version = "0.1.1"}, ""},
        {{.version = "0.1.0~build.7+569be990e359"}, ""},
        {{.version = "0.1.0~build.7+569be990e358"},
         "the Debian package's version `0.1.0~build.7+569be990e358` is not newer"},
        {{.version = "0.1.0~build.6"},
         "the Debian package's version `0.1.0~build.6` is not newer than the running "
         "`0.1.0~build.7+569be990e358`"},
        {{.version = "0.1.0~build.8"}, "", "0.1.0-build.8"},
        {{.version = "0.1.0~build.9"},
         "the Debian package's version `0.1.0~build.9` is not the release's `0.1.0~build.8` it was downloaded for",
         "0.1.0-build.8"},
        {{.version = "0.1.0~build.8"},
         "the Debian package's version `0.1.0~build.8` is not the release's `0.1.0~build.9` it was downloaded for",
         "0.1.0-build.9"},
        {{.name = "other-package"}, "the Debian package is `other-package`, not `vantrel-desktop`"},
        {{.name = "vantrel-desktop-dbgsym"}, "the Debian package is `vantrel-desktop-dbgsym`, not `vantrel-desktop`"},
        {{.architecture = "arm64"}, "the Debian package is built for `arm64`, not `amd64`"},
        {{.architecture = "all"}, "the Debian package is built for `all`, not `amd64`"},
    };
    for (const auto& c : cases) {
        auto control = read_debian_control(testing::build_debian_package(c.package));
        ASSERT_TRUE(control.ok()) << control.error();
        std::optional<versions::SemanticVersion> release;
        // Without a release only the comparison with the running version is made. With one, the
        // package must be exactly that release, so build 9 is refused for release build 8 although
        // it is newer than the running build.
        if (c.release) release = *versions::SemanticVersion::parse(c.release);
        auto checked = check_debian_package(*control, {debian_package_name, debian_architecture(), *running, release});
        const std::string seen = checked.ok() ? "" : checked.error();
        EXPECT_TRUE(c.failure.empty() ? seen.empty() : seen.starts_with(c.failure))
            << c.package.name << " " << c.package.version << " (release " << (c.release ? c.release : "unknown")
            << "): " << seen;
    }
}

TEST(DebianHandOff, RunsTheRootSideUnderTheAuthorisationPromptAndItThePackageToolWithoutAShell) {
    // Only the root side's path is set here. The authorisation program, the package tool and the
    // lock wait of 120 seconds are the defaults, which the expected calls below pin down.
    DebianHandOff hand_off;
    hand_off.privileged_installer = "/usr/lib/vantrel-desktop/vantrel-update-installer";
    const std::string sha256(64, 'a');
    auto call = debian_install_call(hand_off, "0.1.0~build.8", sha256, "/tmp/vantrel-update-x/update.deb");
    EXPECT_EQ(call.program, "/usr/bin/pkexec");
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"/usr/lib/vantrel-desktop/vantrel-update-installer",
                                                        "0.1.0~build.8", sha256, "/tmp/vantrel-update-x/update.deb"}));
    // Each option and its value are separate arguments, as no shell splits them, and the package's
    // path comes last. `--only-upgrade` keeps apt-get from installing a package that is not there
    // yet, and `--no-remove` from removing others to make room.
    auto tool = package_tool_call(hand_off, "/tmp/vantrel-install-x/update.deb");
    EXPECT_EQ(tool.program, "/usr/bin/apt-get");
    EXPECT_EQ(tool.arguments, (std::vector<std::string>{
                                  "install", "--only-upgrade", "--no-remove", "--no-install-recommends", "--yes", "-o",
                                  "Dpkg::Options::=--force-confold", "-o", "Dpkg::Options::=--force-confdef", "-o",
                                  "DPkg::Lock::Timeout=120", "/tmp/vantrel-install-x/update.deb"}));
}

TEST(PrivateFolder, IsTheUsersAloneAndGoesAwayUnlessKept) {
    // Declared outside the block, so that the path can still be looked up once the folder object
    // is gone.
    std::filesystem::path removed;
    {
        auto folder = platform::PrivateFolder::create("vantrel-private-");
        ASSERT_TRUE(folder.ok()) << folder.error();
        removed = folder->path();
        struct stat status{};
        ASSERT_EQ(::stat(removed.c_str(), &status), 0);
        // The mask drops the file type bits, which `st_mode` holds as well, and leaves the
        // permissions.
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        // The file also shows that the folder is removed with what it holds, not only when it is
        // empty.
        ASSERT_TRUE(platform::write_new_file(removed / "file", "bytes").ok());
        EXPECT_FALSE(platform::write_new_file(removed / "file", "again").ok()) << "an existing file is never reused";
    }
    EXPECT_FALSE(std::filesystem::exists(removed));
}

}  // namespace
}  // namespace vantrel::updates
