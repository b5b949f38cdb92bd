// The release tool's verify over a feed folder: which artefact URLs it serves
// from the folder, as the update host would, and which it refuses; and a
// package that is not the version its manifest names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/updates/update_fixtures.h"
#include "tools/release/feed_check.h"

namespace vantrel::tools {
namespace {

using nlohmann::json;

const std::string base = "https://downloads.example";

// verify's verdict, for a build of 0.1.0-build.7, on a feed folder holding
// `package` under each of `names` in desktop/ and a manifest that names
// `version` and, signed, the artefact at `url`.
Verdict verdict_on(const testing::SigningKey& key, const std::string& package, const std::string& version,
                   const std::string& url, const std::vector<std::string>& names) {
    testing::TempFolder feed;
    std::filesystem::create_directories(feed.path() / "desktop");
    for (const auto& name : names) testing::write_file(feed.path() / "desktop" / name, package);
    testing::write_file(feed.path() / "desktop" / "latest.json",
                        json({{"version", version},
                              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", key.sign(package)}}}}}})
                            .dump());
    return check_feed(
        {feed.path(), base, key.public_key_base64(), *versions::SemanticVersion::parse("0.1.0-build.7"), "deb"});
}

TEST(FeedCheck, AnArtefactIsServedOnlyFromUnderTheFeedsBaseUrl) {
    const testing::SigningKey key;
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    struct Case {
        const char* what;
        std::string url;
        std::string line;  // what verify says
    };
    const std::string installs = "a build of 0.1.0-build.7 (deb) would install vantrel-desktop 0.1.0~build.8 from ";
    const std::string not_found = "Desktop update check failed: Download request failed with status: 404 Not Found";
    const auto outside = [&](const std::string& url) {
        return "the release's url " + url + " is not in this feed (" + base + "/)";
    };
    const std::vector<Case> cases = {
        {"under the base URL", base + "/desktop/update.deb", installs + base + "/desktop/update.deb"},
        {"with an escaped name", base + "/desktop/update%2Edeb", installs + base + "/desktop/update%2Edeb"},
        {"on another host", "https://elsewhere.example/desktop/update.deb",
         outside("https://elsewhere.example/desktop/update.deb")},
        {"on a host whose name begins with the feed's", "https://downloads.example.net/desktop/update.deb",
         outside("https://downloads.example.net/desktop/update.deb")},
        {"with ..", base + "/desktop/../desktop/update.deb", not_found},
        {"with an escaped ..", base + "/desktop/%2e%2e/desktop/update.deb", not_found},
        {"with a trailing escape (a file of that literal name is there)", base + "/desktop/update.deb%", not_found},
        {"with a trailing half escape", base + "/desktop/update.deb%2", not_found},
    };
    for (const auto& c : cases) {
        const auto verdict =
            verdict_on(key, package, "0.1.0-build.8", c.url, {"update.deb", "update.deb%", "update.deb%2"});
        EXPECT_EQ(verdict.line, c.line) << c.what;
        EXPECT_EQ(verdict.installs, c.line.starts_with(installs)) << c.what;
    }
}

// verify judges the package as the application does: a signed package that
// is not the version its manifest names would be installed, and then
// downloaded again at every later start.
TEST(FeedCheck, APackageThatIsNotTheManifestsVersionIsRefused) {
    const testing::SigningKey key;
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    struct Case {
        const char* what;
        const char* manifest_version;
        std::string line;  // what verify says
    };
    const std::vector<Case> cases = {
        {"the version the package holds", "0.1.0-build.8",
         "a build of 0.1.0-build.7 (deb) would install vantrel-desktop 0.1.0~build.8 from " + base +
             "/desktop/update.deb"},
        {"a later version than the package holds", "2.0.0",
         "Desktop update check failed: the Debian package's version `0.1.0~build.8` is not the release's `2.0.0` it "
         "was downloaded for"},
    };
    for (const auto& c : cases) {
        const auto verdict = verdict_on(key, package, c.manifest_version, base + "/desktop/update.deb", {"update.deb"});
        EXPECT_EQ(verdict.line, c.line) << c.what;
        EXPECT_EQ(verdict.installs, c.line.starts_with("a build of")) << c.what;
    }
}

}  // namespace
}  // namespace vantrel::tools
