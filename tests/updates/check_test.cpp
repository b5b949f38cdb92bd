// The update check's sequence against a real HTTPS feed on loopback (a
// certificate authority made for the test and trusted only here), with
// artefacts signed by minisign; the install step records what it was given.
// Then the Linux install itself, with the hand-off's programs replaced by recorders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include "platform/app_handle.h"
#include "platform/executor.h"
#include "platform/hand_off.h"
#include "update_fixtures.h"
#include "updates/artefact.h"
#include "updates/check.h"
#include "updates/linux_install.h"
#include "updates/privileged_install.h"
#include "updates/startup_check.h"

namespace vantrel::updates {
namespace {

using nlohmann::json;
using testing::SigningKey;
using testing::TestFeed;

// The running version for the checks and installs here. Its Debian form,
// `0.1.0~build.7+569be990e358`, is what the recorded dpkg lists as installed by default, so the
// two have to change together.
constexpr const char* current_version = "0.1.0-build.7+569be990e358";

// What one check came to. `installed_bytes` stays empty unless the install step was called, so it
// tells a refused artefact from one that was handed on.
struct CheckRun {
    std::string outcome;  // "installed", "no update" or the failure
    std::string installed_bytes;
};

// Each test gets a feed and a signing key of its own, so routes, recorded requests and signatures
// never carry over. The check runs as a Windows build and its install step only keeps the bytes,
// so nothing is started whatever the outcome.
class UpdateCheck : public ::testing::Test {
protected:
    TestFeed feed;
    SigningKey key;
    const std::string artefact = "MZ installer bytes";

    json settings(std::vector<std::string> endpoints) const {
        return {{"endpoints", endpoints}, {"pubkey", key.public_key_base64()}};
    }
    // An empty `signature` means a good one, made here over the fixture's artefact; a case that
    // wants a bad one passes its own text. The entry is named `windows-x86_64` while the check
    // runs as an nsis build, so a good manifest is found only through the fallback from
    // `windows-x86_64-nsis`.
    json manifest(const std::string& version, std::string signature = "") const {
        return {
            {"version", version},
            {"platforms",
             {{"windows-x86_64",
               {{"url", feed.url("/artefact")}, {"signature", signature.empty() ? key.sign(artefact) : signature}}}}}};
    }
    // Runs the whole check with real requests to the feed and turns its result into one text.
    // `artefact_limit` bounds the download only, which lets a case use a small bound without the
    // manifest running into it.
    CheckRun check(const json& settings, std::size_t artefact_limit = artefact_size_limit) const {
        CheckRun run;
        UpdateSteps steps{
            .fetch =
                [&](const platform::HttpGet& request) {
                    // The request is passed as const, so a copy takes the feed's authority.
                    // Everything else goes out as the check built it, which the test of the
                    // headers relies on.
                    platform::HttpGet trusted = request;
                    trusted.extra_ca_file = feed.ca_file();
                    return platform::http_get(trusted, std::stop_token());
                },
            .install =
                [&](std::string_view bytes, const versions::SemanticVersion&, const UpdaterSettings&) {
                    // The bytes come as a view, so they are copied into the result to outlast the
                    // call.
                    run.installed_bytes = bytes;
                    return platform::Status();
                },
        };
        auto outcome = check_for_update({settings,
                                         *versions::SemanticVersion::parse(current_version),
                                         {"windows", "x86_64", "nsis"},
                                         "vantrel-desktop-updater/test",
                                         artefact_limit,
                                         {}},
                                        steps);
        // A failure gives its own text, which the cases compare by prefix. The other two texts are
        // used for nothing else, so a case cannot mistake a failure for "no update".
        run.outcome = !outcome.ok()                                  ? outcome.error()
                      : *outcome == UpdateOutcome::installer_started ? "installed"
                                                                     : "no update";
        return run;
    }
    std::string latest() const { return feed.url("/desktop/latest.json"); }
};

TEST_F(UpdateCheck, OnlyANewerSignedReleaseForThisPlatformIsInstalled) {
    feed.put("artefact", artefact);
    struct Case {
        const char* what;
        json latest_route;
        std::string outcome;  // prefix
    };
    // The manifest is sent as its serialised text in `body`, since a route is itself JSON and
    // describes the answer.
    const auto serve = [](const json& manifest) { return json{{"body", manifest.dump()}}; };
    const auto top_level_without_url = json{{"version", "0.2.0"}, {"signature", key.sign(artefact)}};
    const SigningKey other_key;
    // Order decides first: build 8, the plain `0.1.0` and a version with a leading `v` are newer
    // than build 7, and a difference after `+` alone counts too. Then come answers without a
    // usable manifest, and last the failures that a newer version does not excuse, such as a
    // signature by another key.
    const std::vector<Case> cases = {
        {"build.8", serve(manifest("0.1.0-build.8")), "installed"},
        {"release of the same version", serve(manifest("0.1.0")), "installed"},
        {"v0.1.1", serve(manifest("v0.1.1")), "installed"},
        {"only build metadata differs", serve(manifest("0.1.0-build.7+569be990e359")), "installed"},
        {"the current version", serve(manifest(current_version)), "no update"},
        {"build.6", serve(manifest("0.1.0-build.6")), "no update"},
        {"another architecture",
         serve(json{{"version", "0.2.0"},
                    {"platforms", {{"windows-aarch64", {{"url", feed.url("/artefact")}, {"signature", "x"}}}}}}),
         "None of the fallback platforms `windows-x86_64-nsis, windows-x86_64` were found in the response "
         "`platforms` object"},
        {"top level without url", serve(top_level_without_url), "the `url` field was not set on the updater response"},
        {"204", {{"status", 204}}, "no update"},
        {"404", {{"status", 404}}, no_manifest_message},
        // A 3xx that is not followed (no Location) is no answer, whatever its body holds.
        {"300 with a manifest as its body", {{"status", 300}, {"body", manifest("0.2.0").dump()}}, no_manifest_message},
        {"not JSON", {{"body", "<html>maintenance</html>"}}, "[json.exception.parse_error"},
        {"signed with another key", serve(manifest("0.2.0", other_key.sign(artefact))),
         "the signature was made with a different key than the configured public key"},
        {"signature not base64", serve(manifest("0.2.0", "@@@")), "The signature "},
        {"redirect to plain HTTP",
         {{"status", 302}, {"location", "http://127.0.0.1:9/desktop/latest.json"}},
         "a redirect from HTTPS to another protocol was refused"},
    };
    for (const auto& c : cases) {
        // The routes are set anew for each case, while the artefact stays in the feed's folder
        // from the one `put` above.
        feed.set_routes({{"/desktop/latest.json", c.latest_route}, {"/artefact", {{"file", "artefact"}}}});
        const CheckRun run = check(settings({latest()}));
        EXPECT_TRUE(run.outcome.starts_with(c.outcome)) << c.what << ": " << run.outcome;
        // Comparing the bytes as well as the outcome shows that an artefact with a bad signature
        // never reached the install step, and that a good one arrived unchanged.
        EXPECT_EQ(run.installed_bytes, c.outcome == "installed" ? artefact : "") << c.what;
    }
}

TEST_F(UpdateCheck, TheDownloadMustSucceedMatchItsSignatureAndStayWithinItsBound) {
    struct Case {
        const char* what;
        json artefact_route;
        std::string outcome;
        std::size_t limit = artefact_size_limit;
    };
    feed.put("artefact", artefact);
    // One byte longer than what `manifest` signs, so the download itself succeeds and only the
    // signature can stop it.
    feed.put("tampered", artefact + "!");
    // The row with the bound sends 5000 bytes against a limit of 1000. The last two rows differ in
    // where the redirect leads: to plain HTTP it is refused, to another HTTPS path it is followed
    // and the artefact from `/moved` is installed.
    const std::vector<Case> cases = {
        {"404", {{"status", 404}}, "Download request failed with status: 404 Not Found"},
        {"503", {{"status", 503}}, "Download request failed with status: 503 Service Unavailable"},
        {"300 with the artefact as its body",
         {{"status", 300}, {"file", "artefact"}},
         "Download request failed with status: 300 Multiple Choices"},
        {"tampered bytes", {{"file", "tampered"}}, "the signature does not match the downloaded file"},
        {"larger than the bound",
         {{"repeat", {"x", 5000}}},
         "the response is larger than the limit of 1000 bytes",
         1000},
        {"redirect to plain HTTP",
         {{"status", 301}, {"location", "http://127.0.0.1:9/artefact"}},
         "a redirect from HTTPS to another protocol was refused"},
        {"redirect to HTTPS", {{"status", 302}, {"location", feed.url("/moved")}}, "installed"},
    };
    for (const auto& c : cases) {
        feed.set_routes({{"/desktop/latest.json", {{"body", manifest("0.2.0").dump()}}},
                         {"/artefact", c.artefact_route},
                         {"/moved", {{"file", "artefact"}}}});
        EXPECT_TRUE(check(settings({latest()}), c.limit).outcome.starts_with(c.outcome)) << c.what;
    }
}

TEST_F(UpdateCheck, EndpointsAreTriedInOrderRememberingOnlyFailuresToGetAnAnswer) {
    feed.put("artefact", artefact);
    feed.set_routes({{"/desktop/latest.json", {{"body", manifest("0.2.0").dump()}}},
                     {"/artefact", {{"file", "artefact"}}},
                     {"/gone", {{"status", 404}}},
                     {"/gone-with-a-big-page", {{"status", 404}, {"repeat", {"x", 5 * 1024 * 1024}}}},
                     {"/none", {{"status", 204}}}});
    // An HTTPS address where no answer is expected, as opposed to `/gone`, which answers with 404.
    // The cases below turn on that difference.
    const std::string unreachable = "https://127.0.0.1:9/latest.json";

    // An error page beyond the manifest's bound is still the 404 it is.
    EXPECT_EQ(check(settings({feed.url("/gone-with-a-big-page"), latest()})).outcome, "installed");
    // With no second endpoint the big 404 page has to come out as the plain "no manifest" outcome,
    // not as an answer larger than its limit.
    EXPECT_EQ(check(settings({feed.url("/gone-with-a-big-page")})).outcome, no_manifest_message);

    // A failed request and a 404 both lead on to the next endpoint, but a 204 is an answer: it
    // ends the check with "no update" although the next endpoint offers 0.2.0.
    EXPECT_EQ(check(settings({unreachable, latest()})).outcome, "installed");
    EXPECT_EQ(check(settings({feed.url("/gone"), latest()})).outcome, "installed");
    EXPECT_EQ(check(settings({feed.url("/none"), latest()})).outcome, "no update");
    EXPECT_EQ(check(settings({feed.url("/gone"), feed.url("/gone")})).outcome, no_manifest_message);
    // The failed connection to the first endpoint is kept and reported although the second one
    // answered 404 after it. Had the 404 replaced it, the user would read that there is no
    // manifest and not that a server was out of reach.
    const auto remembered = check(settings({unreachable, feed.url("/gone")})).outcome;
    EXPECT_TRUE(remembered.starts_with("the request to https://127.0.0.1:9/latest.json failed: ")) << remembered;

    // The key `k` is no valid key, yet the empty list of endpoints is what gets reported.
    EXPECT_EQ(check(json{{"endpoints", json::array()}, {"pubkey", "k"}}).outcome, no_endpoints_message);
    EXPECT_EQ(check(settings({"http://127.0.0.1:9/latest.json"})).outcome, insecure_endpoint_message);
    // The feed's record grows over the whole test, so the request to look at is the first one
    // after those made so far.
    const auto paths_before = feed.requests().size();
    // Placeholders are filled in whether their braces are written plainly or percent-encoded.
    // `{{target}}` becomes `windows` alone, without the architecture, and the version keeps its
    // `+` as it is.
    EXPECT_EQ(check(settings({feed.url("/{{target}}/%7B%7Barch%7D%7D/{{current_version}}")})).outcome,
              no_manifest_message);
    EXPECT_EQ(feed.requests().at(paths_before)["path"], "/windows/x86_64/0.1.0-build.7+569be990e358");
}

TEST_F(UpdateCheck, ARedirectLoopEndsAtTheLimit) {
    feed.set_routes({{"/loop", {{"status", 302}, {"location", feed.url("/loop")}}}});
    const auto outcome = check(settings({feed.url("/loop")})).outcome;
    EXPECT_NE(outcome.find("Maximum (10) redirects followed"), std::string::npos) << outcome;
    // Ten redirects are followed, so the feed sees eleven requests: the first one and one for each
    // redirect.
    EXPECT_EQ(feed.requests().size(), static_cast<std::size_t>(platform::redirect_limit + 1));
}

TEST_F(UpdateCheck, ServerTextStaysOnTheOneFailureLine) {
    struct Case {
        const char* what;
        std::string manifest;
        std::string shown;  // as the failure line holds it
    };
    const std::vector<Case> cases = {
        {"a forged line in the version", json{{"version", "0.2.0\nDesktop update check failed: forged"}}.dump(),
         "0.2.0\\x0aDesktop update check failed: forged"},
        {"a terminal escape in a platform key",
         json{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64\x1b[31m", "not an object"}}}}.dump(),
         "`platforms.linux-x86_64\\x1b[31m`"},
        {"a C1 control in the version", json{{"version", "0.2.0\u009b31m"}}.dump(), "0.2.0\\u009b31m"},
        {"the first and last C1 controls, then the first character past them",
         json{{"version", "0.2.0\u0080\u009f\u00a0"}}.dump(), "0.2.0\\u0080\\u009f\u00a0"},
        {"a DEL in the version", json{{"version", "0.2.0\x7f\x7f"}}.dump(), "0.2.0\\x7f\\x7f"},
        {"a raw 8-bit CSI in a manifest that is not JSON",
         "\x9b"
         "31m",
         "\\x9b"},
    };
    for (const auto& c : cases) {
        // The manifest is served from a file, since a text with a lone 0x9b is not UTF-8 and could
        // not be put into a JSON route.
        feed.put("manifest", c.manifest);
        feed.set_routes({{"/desktop/latest.json", {{"file", "manifest"}}}});
        const auto line = update_failure_line(check(settings({latest()})).outcome);
        // One line break in all, and at the very end as the next check asks, means that nothing
        // from the server could begin a line of its own.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.what;
        EXPECT_TRUE(line.ends_with("\n")) << c.what;
        // Searched byte by byte, which suits these cases: the escaped forms are plain ASCII, and
        // no other text in them holds one of the three bytes.
        EXPECT_EQ(line.find_first_of("\x1b\x7f\x9b"), std::string::npos) << c.what << ": " << line;
        EXPECT_NE(line.find(c.shown), std::string::npos) << c.what << ": " << line;
    }
    // Text that is UTF-8 is kept as it is.
    EXPECT_EQ(update_failure_line("Größe 3 €"), "Desktop update check failed: Größe 3 €\n");
}

TEST_F(UpdateCheck, SendsOnlyAcceptAndUserAgentAndTrustsNoUnknownAuthority) {
    feed.put("artefact", artefact);
    feed.set_routes(
        {{"/desktop/latest.json", {{"body", manifest("0.2.0").dump()}}}, {"/artefact", {{"file", "artefact"}}}});
    ASSERT_EQ(check(settings({latest()})).outcome, "installed");
    const auto requests = feed.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto port = latest().substr(std::string("https://").size(), latest().find("/desktop") - 8);
    EXPECT_EQ(requests[0]["path"], "/desktop/latest.json");
    // The complete list in its order is compared, so a further header that the HTTP library adds
    // by itself would fail the test.
    const auto headers = [&](const char* accept) {
        return json::array({json::array({"Host", port}), json::array({"Accept", accept}),
                            json::array({"User-Agent", "vantrel-desktop-updater/test"})});
    };
    EXPECT_EQ(requests[0]["headers"], headers("application/json"));
    EXPECT_EQ(requests[1]["headers"], headers("application/octet-stream"));

    // Without the test's authority the same feed is refused: only the system's store is trusted.
    auto untrusted = platform::http_get({latest(), {}, 1000, std::nullopt}, std::stop_token());
    ASSERT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

TEST_F(UpdateCheck, AServerThatNeverAnswersIsLeftAsSoonAsStopIsRequested) {
    feed.set_routes({{"/slow", {{"hang", true}}}});
    std::stop_source stop;
    // Written by the thread and read only after the join, so it needs no lock.
    std::optional<platform::Result<platform::HttpResponse>> result;
    std::thread request(
        [&] { result = platform::http_get({feed.url("/slow"), {}, 1000, feed.ca_file()}, stop.get_token()); });
    // The feed's record exists once the request has reached the server. Stopping earlier could end
    // the request before it was sent, and the wait for an answer would go untested.
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(feed.folder() / "requests.jsonl"); }));
    stop.request_stop();
    // The server never answers this route, so the join returns only because the stop ended the
    // request.
    request.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), "the request was abandoned because the application is closing");
}

TEST(UpdateSequence, AsksEachServerOnceInOrderAndRetriesNothing) {
    // Scripted answers by URL; every request is recorded with its Accept header.
    const SigningKey key;
    const std::string artefact = "MZ bytes";
    // Here the address and the signature stand at the top level, without `platforms`, a form the
    // check accepts as well.
    const json manifest = {{"version", "0.2.0"}, {"url", "https://d/artefact"}, {"signature", key.sign(artefact)}};
    using Answer = platform::Result<platform::HttpResponse>;
    const auto status = [](long code, std::string body = "") {
        return Answer(platform::HttpResponse{code, std::move(body)});
    };
    struct Case {
        const char* what;
        std::vector<std::string> endpoints;
        // An answer may also be a failure to get one, as the "reset" of the download is.
        std::map<std::string, Answer> answers;
        std::vector<std::string> asked;  // "<url> <accept>"
        bool installed;
    };
    // In the first row the second endpoint has no answer scripted, and the list of requests shows
    // that it was never asked. The row with the 500 gets past its first server and then needs
    // exactly one manifest request and one download.
    const std::vector<Case> cases = {
        {"204 ends before the next endpoint",
         {"https://a", "https://b"},
         {{"https://a", status(204)}},
         {"https://a application/json"},
         false},
        {"non-2xx goes on, the manifest is read once",
         {"https://a", "https://b"},
         {{"https://a", status(500)},
          {"https://b", status(200, manifest.dump())},
          {"https://d/artefact", status(200, artefact)}},
         {"https://a application/json", "https://b application/json", "https://d/artefact application/octet-stream"},
         true},
        {"a failed download is not retried",
         {"https://a"},
         {{"https://a", status(200, manifest.dump())}, {"https://d/artefact", Answer(platform::fail("reset"))}},
         {"https://a application/json", "https://d/artefact application/octet-stream"},
         false},
        {"a bad signature is not installed",
         {"https://a"},
         {{"https://a", status(200, manifest.dump())}, {"https://d/artefact", status(200, artefact + "x")}},
         {"https://a application/json", "https://d/artefact application/octet-stream"},
         false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        bool installed = false;
        UpdateSteps steps{
            .fetch =
                [&](const platform::HttpGet& request) {
                    // Relies on Accept being the first header. Recording it with the address tells
                    // a request for a manifest from one for an artefact.
                    asked.push_back(request.url + " " + request.headers.at(0).substr(std::string("Accept: ").size()));
                    auto found = c.answers.find(request.url);
                    // An address without a scripted answer gets a 404, so a request too many does
                    // not break the run but shows up in `asked`.
                    return found == c.answers.end() ? status(404) : found->second;
                },
            .install =
                [&](std::string_view, const versions::SemanticVersion&, const UpdaterSettings&) {
                    installed = true;
                    return platform::Status();
                },
        };
        (void)check_for_update({{{"endpoints", c.endpoints}, {"pubkey", key.public_key_base64()}},
                                *versions::SemanticVersion::parse(current_version),
                                {"linux", "x86_64", ""},
                                "ua",
                                artefact_size_limit,
                                {}},
                               steps);
        // Comparing whole lists checks the order and the number of requests at once; a retry would
        // appear as a repeated entry. The outcome's text is left aside here.
        EXPECT_EQ(asked, c.asked) << c.what;
        EXPECT_EQ(installed, c.installed) << c.what;
    }
}

TEST(UpdateSequence, ADebianBuildOffersOnlyWhatDpkgSeesAsNewerAndNothingOnceStopped) {
    const SigningKey key;
    const std::string artefact = "MZ bytes";
    using Answer = platform::Result<platform::HttpResponse>;
    // 0.1.0-build.7a is above the running 0.1.0-build.7+569be990e358 in
    // semantic-version order, below its Debian form in dpkg's.
    struct Case {
        const char* what;
        std::string version;
        std::string package_kind;
        bool stop_after_download;
        std::vector<std::string> asked;
        std::string outcome;
        std::string refusal = "";  // what may_install answers
        std::string running = current_version;
    };
    // In semantic-version order `7a` is above `7`, as an identifier with letters outranks a
    // number. dpkg compares what follows the 7, and there a letter sorts before `+`, so the same
    // version is older. Only the build marked `deb` turns it down; the unmarked one installs it.
    const std::vector<Case> cases = {
        {"dpkg sees it as older", "0.1.0-build.7a", "deb", false, {"https://a"}, "no update"},
        // 0.1.0-a00 is above 0.1.0-a0 in semantic-version order; dpkg reads both digit runs as 0.
        {"dpkg sees it as the running version", "0.1.0-a00", "deb", false, {"https://a"}, "no update", "", "0.1.0-a0"},
        {"an unmarked build goes by semantic order",
         "0.1.0-build.7a",
         "",
         false,
         {"https://a", "https://d"},
         "installed"},
        {"both see it as newer", "0.1.0-build.8", "deb", false, {"https://a", "https://d"}, "installed"},
        {"stopped after the download",
         "0.1.0-build.8",
         "deb",
         true,
         {"https://a", "https://d"},
         check_abandoned_message},
        {"a copy that does not install is refused before the download",
         "0.1.0-build.8",
         "deb",
         false,
         {"https://a"},
         "not the installed copy",
         "not the installed copy"},
    };
    for (const auto& c : cases) {
        const json manifest = {{"version", c.version}, {"url", "https://d"}, {"signature", key.sign(artefact)}};
        std::stop_source stop;
        std::vector<std::string> asked;
        bool installed = false;
        UpdateSteps steps{
            .fetch =
                [&](const platform::HttpGet& request) {
                    asked.push_back(request.url);
                    // The stop comes while the download is being answered and the answer is still
                    // delivered in full. So it is the check itself that has to look once more
                    // between the download and the install.
                    if (request.url == "https://d" && c.stop_after_download) stop.request_stop();
                    return Answer(platform::HttpResponse{200, request.url == "https://a" ? manifest.dump() : artefact});
                },
            .install =
                [&](std::string_view, const versions::SemanticVersion&, const UpdaterSettings&) {
                    installed = true;
                    return platform::Status();
                },
            .may_install = [&] { return c.refusal.empty() ? platform::Status() : platform::fail(c.refusal); },
        };
        auto outcome = check_for_update({{{"endpoints", {"https://a"}}, {"pubkey", key.public_key_base64()}},
                                         *versions::SemanticVersion::parse(c.running),
                                         {"linux", "x86_64", c.package_kind},
                                         "ua",
                                         artefact_size_limit,
                                         stop.get_token()},
                                        steps);
        // Compared in full and not by prefix, so the refusal of `may_install` must come through as
        // it was given.
        const std::string seen = !outcome.ok()                                  ? outcome.error()
                                 : *outcome == UpdateOutcome::installer_started ? "installed"
                                                                                : "no update";
        EXPECT_EQ(seen, c.outcome) << c.what;
        // For the refused copy the list ends with the manifest: `may_install` is asked once a
        // newer version is known and before its package is fetched.
        EXPECT_EQ(asked, c.asked) << c.what;
        EXPECT_EQ(installed, c.outcome == "installed") << c.what;
    }
}

// The hand-off's programs replaced by recorders, run by the build's own
// waiting program and root side (update_installer_for_tests, not as root).
// The authorisation program records its arguments, each prompt, its parent
// (the waiter), its session and the signals it blocks and ignores (SigBlk and
// SigIgn of a child's /proc/self/status), holds the descriptors it was given while it optionally
// waits for a "release" file (the prompt), ends as a dismissed prompt does
// (126, 127) or, like pkexec, closes them and becomes the root side. The
// package tool records its arguments and the package it was given; stands in
// for apt-get as far as dpkg's lock goes (waits for the file lock "dpkg-lock"
// as long as the DPkg::Lock::Timeout it is given, else fails as apt does);
// optionally waits for a "finish" file; "installs" (dpkg's record then lists
// the new version) when told to, and ends as told. The package query prints
// dpkg's record; the relaunched application records the environment and
// arguments it was given, whether the caller had ended, the signals it blocks
// and ignores and whether the hand-off lock was free for it. install_on_linux
// runs, after the installed-package check, in a child process that then ends,
// as the application does.
struct RecordedHandOff {
    // The order of the members matters: `tmpdir` needs the path of `temporary`, and TMPDIR has to
    // be set before an install runs, so that the package's private folder is made where
    // `temporary_folder_empty` looks.
    testing::TempFolder folder{"vantrel-handoff"};
    testing::TempFolder temporary{"vantrel-tmp"};
    testing::ScopedEnvironment tmpdir{"TMPDIR", temporary.path().string()};
    LinuxInstaller installer;

    // Some cases fill this by position, as `{126, false}` for the status and `installs`, so the
    // order of the first fields is part of its use.
    struct Behaviour {
        int status = 0;  // 126 and 127 are the authorisation program's own, others the package tool's
        bool installs = true;
        std::string installed = "installed 0.1.0~build.7+569be990e358";
        std::string ending = "";  // how the package tool ends instead of `exit <status>`
        bool waits_for_release = false;
        bool install_waits_for_finish = false;
    };

    // Writes the four scripts, makes them executable and fills `installer` with their paths. A
    // test may still change `installer` before it calls `install`. The scripts and the test share
    // nothing but files in `folder`.
    explicit RecordedHandOff(const Behaviour& behaviour) {
        // Quoted for the shell, as the path is pasted into the scripts' text.
        const auto at = [&](const char* name) { return "'" + (folder.path() / name).string() + "'"; };
        // The loop also ends when the folder is gone, so a script whose test is over does not wait
        // for ever.
        const auto wait_for = [&](const char* name) {
            return "while [ ! -e " + at(name) + " ] && [ -d " + at(".") + " ]; do sleep 0.1; done\n";
        };
        const auto authorise = folder.path() / "authorise";
        // 126 and 127 are produced by the authorisation script, which then never becomes the root
        // side. With another status it runs on into the root side, and the package tool ends with
        // that status.
        const bool dismissed = behaviour.status == 126 || behaviour.status == 127;
        // The stand-ins that record their signals are bash scripts, and read
        // them off a child: dash clears the signal mask it was started with
        // (it would show none blocked), and bash ignores SIGQUIT for itself
        // alone; a child of bash has what bash was started with.
        testing::write_file(
            authorise, "#!/bin/bash\nprintf '%s\\n' \"$@\" > " + at("arguments") + "\necho prompt >> " + at("prompts") +
                           "\necho $PPID > " + at("waiter-pid") + "\n(set -- $(cat /proc/$$/stat); echo $6) > " +
                           at("session") + "\nsed -n 's/^Sig\\(Blk\\|Ign\\):\\t//p' /proc/self/status > " +
                           at("authorise-signals") + "\n" + (behaviour.waits_for_release ? wait_for("release") : "") +
                           (dismissed ? "exit " + std::to_string(behaviour.status) + "\n" : "exec \"$@\" 3>&-\n"));
        // The tool takes its last argument as the package and picks the lock wait out of the
        // options, so it depends on the real call's form. It copies the package before it waits
        // for the lock: by then the arguments and the copy are recorded, even when the lock is
        // never had.
        const auto package_tool = folder.path() / "apt-get";
        testing::write_file(
            package_tool,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + at("package-tool-arguments") +
                "\nfor a; do last=\"$a\"; case \"$a\" in DPkg::Lock::Timeout=*) wait=\"${a#*=}\";; esac; done\n"
                "cp \"$last\" " +
                at("installed.deb") + "\nif ! flock -w \"$wait\" " + at("dpkg-lock") +
                " true; then\n  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 "
                "(unattended-upgr)' >&2\n  exit 100\nfi\n" +
                (behaviour.install_waits_for_finish ? wait_for("finish") : "") +
                (behaviour.installs ? "printf 'installed 0.1.0~build.8' > " + at("dpkg") + "\n" : "") +
                (behaviour.ending.empty() ? "exit " + std::to_string(dismissed ? 0 : behaviour.status)
                                          : behaviour.ending) +
                "\n");
        // This file is dpkg's whole record: the query prints it, and a successful package tool
        // overwrites it with build 8.
        testing::write_file(folder.path() / "dpkg", behaviour.installed);
        const auto query = folder.path() / "query";
        testing::write_file(query, "#!/bin/sh\ncat " + at("dpkg") + "\n");
        // Its lines are appended, so a second start would show as a second line. `relaunched` is
        // written last: once it holds a line, the arguments, signals, lock and caller records are
        // there too, and a test that has called `relaunches` can read them.
        const auto relaunch = folder.path() / "relaunch";
        testing::write_file(
            relaunch, "#!/bin/bash\n(IFS='|'; echo \"$*\") >> " + at("relaunch-arguments") +
                          "\nsed -n 's/^Sig\\(Blk\\|Ign\\):\\t//p' /proc/self/status >> " + at("relaunch-signals") +
                          "\nflock -n " + at("hand-off.lock") + " true && echo free >> " + at("relaunch-lock") +
                          " || echo held >> " + at("relaunch-lock") + "\n[ -e " + at("caller-ended") +
                          " ] && echo ended >> " + at("caller") + " || echo running >> " + at("caller") +
                          "\nprintf '%s|%s\\n' \"$HAND_OFF_MARK\" \"$VANTREL_UPDATE_FAILED\" >> " + at("relaunched") +
                          "\n");
        for (const auto& program : {authorise, package_tool, query, relaunch}) {
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
        DebianHandOff programs;
        programs.authorisation_program = authorise;
        programs.privileged_installer = VANTREL_TEST_UPDATE_INSTALLER;
        programs.package_query = query;
        programs.install_lock = folder.path() / "install.lock";
        // The root side gets the package tool and the install lock through its environment, while
        // the waiter is given the install lock in `programs`. The two have to name the same file,
        // or a root side that outlives its waiter would hold a lock nobody looks at.
        installer = {*versions::SemanticVersion::parse(current_version),
                     *versions::SemanticVersion::parse("0.1.0-build.8"),
                     "deb",
                     programs,
                     VANTREL_UPDATE_WAITER,
                     folder.path() / "hand-off.lock",
                     {relaunch, {}},
                     {"HAND_OFF_MARK=the user's environment", "VANTREL_TEST_PACKAGE_TOOL=" + package_tool.string(),
                      "VANTREL_TEST_INSTALL_LOCK=" + programs.install_lock.string()},
                     {}};
    }
    // Lets go of a script that still waits for its prompt or its install. This body runs before
    // the members are destroyed, so the folder is still there to take the files.
    ~RecordedHandOff() {
        testing::write_file(folder.path() / "release", "");
        testing::write_file(folder.path() / "finish", "");
    }
    // The installed-package check, then install_on_linux, in a process that
    // ends `lingering` after them: "" or the failure.
    std::string install(const std::string& artefact,
                        std::chrono::milliseconds lingering = std::chrono::milliseconds(0)) const {
        const auto outcome_file = folder.path() / "outcome";
        // The caller has to be a process of its own: the waiter holds the relaunch back until the
        // caller has ended, and the test process itself goes on.
        const pid_t child = fork();
        if (child == 0) {
            auto installed = check_installable_on_linux(installer);
            if (installed) installed = install_on_linux(artefact, installer);
            // Written before the lingering, so that the outcome is recorded when the hand-off is
            // done and not when the caller ends.
            testing::write_file(outcome_file, installed.ok() ? "" : installed.error());
            std::this_thread::sleep_for(lingering);
            // The relaunch script looks for this file, and it is the last thing the caller does. A
            // relaunch that records "ended" therefore came after the caller's work was over.
            testing::write_file(folder.path() / "caller-ended", "");
            // Ends at once, without destructors. The child holds copies of the test's folder
            // objects, and an ordinary way out would carry it on into the rest of the tests.
            _exit(0);
        }
        int status = 0;
        // Returns only when the caller has ended, its lingering included. A test that wants to act
        // while the caller is still there has to run `install` on a thread.
        waitpid(child, &status, 0);
        return testing::read_file(outcome_file);
    }
    // A recorder's lines once it has written one (the file exists before its text).
    std::vector<std::string> recorded(const char* name) const {
        const auto file = folder.path() / name;
        // Waiting for the final line break avoids reading half a record. After 60 seconds the text
        // is read as it is, so a record that never came makes the comparison fail instead of
        // hanging the test.
        testing::wait_until([&] { return std::filesystem::exists(file) && testing::read_file(file).ends_with("\n"); },
                            std::chrono::seconds(60));
        return testing::lines_of(testing::read_file(file));
    }
    std::vector<std::string> arguments() const { return recorded("arguments"); }
    // What the relaunched application was given, once it has started.
    std::vector<std::string> relaunches() const { return recorded("relaunched"); }
    // One line per prompt. No file means that the authorisation program was never started, so this
    // can be asked at any time and does not wait.
    std::size_t prompts() const {
        const auto file = folder.path() / "prompts";
        return std::filesystem::exists(file) ? testing::lines_of(testing::read_file(file)).size() : 0;
    }
    bool prompted() const { return prompts() > 0; }
    bool package_tool_ran() const { return std::filesystem::exists(folder.path() / "package-tool-arguments"); }
    bool temporary_folder_empty() const { return std::filesystem::is_empty(temporary.path()); }
    // Given time to show, the application was not started again.
    bool never_relaunched() const {
        return !testing::wait_until([&] { return std::filesystem::exists(folder.path() / "relaunched"); },
                                    std::chrono::seconds(3));
    }
};

// The beginning shared by the failures of an install that was authorised or at least asked for. It
// names the offered version, which is the fixture's release build 8.
const std::string not_installed = "the update to vantrel-desktop 0.1.0~build.8 was not installed: ";

TEST(LinuxInstall, ANewerPackageIsInstalledFromAPrivateFolderAndTheNewVersionStarted) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    // The first archive holds a second `.deb` that is no package, so the test passes only if the
    // first one in the archive's order is taken.
    const std::vector<std::pair<const char*, std::string>> artefacts = {
        {"package", package},
        {"ZIP holding the package", testing::build_zip({{"notes.txt", "n"}, {"vantrel.deb", package}, {"b.deb", "x"}})},
        {"ZIP naming it in capitals", testing::build_zip({{"UPDATE.DEB", package}})},
    };
    for (const auto& [what, artefact] : artefacts) {
        RecordedHandOff hand_off({});
        ASSERT_EQ(hand_off.install(artefact), "") << what;
        // The root side is named with the version and SHA-256 that were checked,
        // and installs a copy of its own.
        const auto arguments = hand_off.arguments();
        ASSERT_EQ(arguments.size(), 4u) << what;
        EXPECT_EQ(arguments[0], VANTREL_TEST_UPDATE_INSTALLER);
        EXPECT_EQ(arguments[1], "0.1.0~build.8");
        // The digest is that of the package even when it came inside a ZIP, as the package is what
        // the root side reads and compares.
        EXPECT_EQ(arguments[2], package_sha256(package));
        const std::filesystem::path handed = arguments[3];
        EXPECT_EQ(handed.filename(), "update.deb") << what;
        // Two levels up is TMPDIR, so the file lies in a folder of its own there and not directly
        // among other users' files.
        EXPECT_EQ(handed.parent_path().parent_path(), hand_off.temporary.path()) << what;
        const auto tool_arguments = hand_off.recorded("package-tool-arguments");
        // Twelve arguments: `install`, four switches, three `-o` options with their values, and
        // the package's path at the end.
        ASSERT_EQ(tool_arguments.size(), 12u) << what;
        EXPECT_EQ(tool_arguments[0], "install");
        const std::filesystem::path installed = tool_arguments.back();
        EXPECT_EQ(installed.filename(), "update.deb") << what;
        // The folder's name is the root side's and not that of the handed package, which shows
        // that the tool was given the copy and not the file the user can still write to.
        EXPECT_TRUE(installed.parent_path().filename().string().starts_with("vantrel-install-")) << what;
        // Nothing after the bar means that no failure was passed on.
        EXPECT_EQ(hand_off.relaunches(), std::vector<std::string>{"the user's environment|"}) << what;
        EXPECT_EQ(testing::read_file(hand_off.folder.path() / "installed.deb"), package) << what;
        EXPECT_TRUE(hand_off.temporary_folder_empty()) << what;
    }
}

TEST(LinuxInstall, RootInstallsOnlyThePackageThatWasCheckedWhateverIsAtItsPathAfterThePrompt) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    // The same name and version, packed with gzip. A check of the control data would accept it, so
    // only the digest can tell it from the package that was checked.
    const auto other = testing::build_debian_package({.version = "0.1.0~build.8", .compression = "gzip"});
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& handed, const std::filesystem::path& scratch)> swap;
        std::string failure;
    };
    // The second row keeps the very bytes that were checked and only puts a link in their place.
    // It is refused when the file is opened, before any digest is taken, as links are not followed
    // there.
    const std::vector<Case> cases = {
        {"other bytes at the path",
         [&](const std::filesystem::path& handed, const std::filesystem::path&) {
             std::filesystem::remove(handed);
             testing::write_file(handed, other);
         },
         "the package changed after it was checked: its SHA-256 is " + package_sha256(other) + ", not the " +
             package_sha256(package) + " that was checked"},
        {"a symbolic link to the checked bytes",
         [&](const std::filesystem::path& handed, const std::filesystem::path& scratch) {
             std::filesystem::rename(handed, scratch / "checked.deb");
             std::filesystem::create_symlink(scratch / "checked.deb", handed);
         },
         "cannot open "},
    };
    for (const auto& c : cases) {
        RecordedHandOff hand_off({.waits_for_release = true});
        ASSERT_EQ(hand_off.install(package), "") << c.what;
        // Waits until the prompt is up. By then the package has been checked and its path handed
        // over, and the script stays at the prompt until `release` is written, which leaves the
        // time for the swap.
        const std::filesystem::path handed = hand_off.arguments().at(3);
        c.swap(handed, hand_off.folder.path());
        // Answers the prompt: the script goes on, becomes the root side and finds what was put at
        // the path.
        testing::write_file(hand_off.folder.path() / "release", "");
        const auto relaunches = hand_off.relaunches();
        ASSERT_EQ(relaunches.size(), 1u) << c.what;
        EXPECT_TRUE(relaunches[0].starts_with("the user's environment|" + not_installed + c.failure))
            << c.what << ": " << relaunches[0];
        EXPECT_FALSE(hand_off.package_tool_ran()) << c.what;
        // dpkg's record still shows the running version, so nothing was installed on the way to
        // the refusal.
        EXPECT_EQ(testing::read_file(hand_off.folder.path() / "dpkg"), "installed 0.1.0~build.7+569be990e358");
        EXPECT_EQ(hand_off.prompts(), 1u) << c.what;
        EXPECT_TRUE(hand_off.temporary_folder_empty()) << c.what;
    }
}

TEST(LinuxInstall, AnInstallThatDidNotHappenStartsTheApplicationAgainOnceWithWhy) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    struct Case {
        const char* what;
        RecordedHandOff::Behaviour behaviour;
        std::string failure;
    };
    // The status alone does not decide. In the row that upgraded nothing the tool ends with 0, and
    // the failure is found because dpkg still lists the old version. The last row sends the tool a
    // signal from itself; SIGTERM is 15, the number the message gives.
    const std::vector<Case> cases = {
        {"prompt dismissed", {126, false}, not_installed + "the authorisation was dismissed"},
        {"no authentication agent",
         {127, false},
         not_installed + "no authorisation could be obtained (is the desktop's authentication agent running?)"},
        {"package tool failed", {100, false}, not_installed + "the package tool failed with exit status 100"},
        {"package tool upgraded nothing",
         {0, false},
         not_installed + "the package tool ended without installing it (dpkg lists 0.1.0~build.7+569be990e358)"},
        {"ended by a signal",
         {.installs = false, .ending = "kill -TERM $$"},
         not_installed + "the install was ended by signal 15"},
    };
    for (const auto& c : cases) {
        RecordedHandOff hand_off(c.behaviour);
        ASSERT_EQ(hand_off.install(package), "") << c.what;
        // The caller saw success, since the hand-off had begun. The failure reaches the user only
        // through the variable that the relaunched application is given.
        EXPECT_EQ(hand_off.relaunches(), std::vector<std::string>{"the user's environment|" + c.failure}) << c.what;
        EXPECT_EQ(hand_off.prompts(), 1u) << c.what;
        EXPECT_TRUE(hand_off.temporary_folder_empty()) << c.what;
    }

    // A failure variable the application itself was given is not passed on as the outcome of this install.
    RecordedHandOff stale({});
    // The waiter gets the application's environment, in which a failure from an earlier run may
    // still stand. The expected empty text shows that it is dropped and not mistaken for a new
    // one.
    stale.installer.environment.push_back(std::string(hand_off_failure_variable) + "=an older failure");
    ASSERT_EQ(stale.install(package), "");
    EXPECT_EQ(stale.relaunches(), std::vector<std::string>{"the user's environment|"});

    // No authorisation program at all: nothing starts, the application runs on and says why.
    RecordedHandOff missing({});
    missing.installer.hand_off.authorisation_program = "/nonexistent/pkexec";
    // The waiter reports that it could not start the program while the caller is still there, so
    // the failure comes back as the result of the install and no second copy of the application is
    // started.
    EXPECT_EQ(missing.install(package), "cannot start /nonexistent/pkexec: No such file or directory");
    EXPECT_TRUE(missing.temporary_folder_empty());
    EXPECT_TRUE(missing.never_relaunched());
}

TEST(LinuxInstall, TheApplicationStartsAgainOnlyOnceTheCallerHasEndedEvenWhenItIsGoneEarly) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    // A caller that outlives the package tool by two seconds.
    RecordedHandOff lingering({});
    // `install` itself returns after those two seconds. The package tool has nothing to wait for
    // here, so a relaunch that went by the install alone would come too early.
    ASSERT_EQ(lingering.install(package, std::chrono::seconds(2)), "");
    EXPECT_EQ(lingering.relaunches(), std::vector<std::string>{"the user's environment|"});
    EXPECT_EQ(lingering.recorded("caller"), std::vector<std::string>{"ended"});

    // A caller gone before the waiter reports to it (its report channel has no
    // reader, the caller's id is not the waiter's parent): the waiter carries on.
    RecordedHandOff orphaned({});
    // No caller prepares the package in this case, so the test lays it out by hand the way the
    // waiter expects it: a folder of its own below TMPDIR, which the waiter removes at the end.
    const auto package_folder = orphaned.temporary.path() / "vantrel-update-x";
    std::filesystem::create_directory(package_folder);
    testing::write_file(package_folder / "update.deb", package);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    // With the reading end closed, the waiter's report fails and would raise SIGPIPE in a program
    // that does not guard against it.
    close(report[0]);
    platform::ProgramStreams streams;
    // Descriptor 3 is where the waiter writes its report.
    streams.descriptor_3 = report[1];
    const auto& installer = orphaned.installer;
    // The caller's id is 1, a process that is there throughout and did not start the waiter.
    // Waiting for that process to end would never finish, so the relaunch shows that the waiter
    // does not.
    auto waiter = platform::start_program(
        {installer.waiter, waiter_arguments({1, "0.1.0~build.8", package_sha256(package), package_folder / "update.deb",
                                             installer.hand_off, installer.lock_file, installer.relaunch})},
        installer.environment, streams);
    close(report[1]);
    ASSERT_TRUE(waiter.ok()) << waiter.error();
    EXPECT_EQ(orphaned.relaunches(), std::vector<std::string>{"the user's environment|"});
    // The relaunch may come before the waiter's last step, so the folder is looked at only once
    // the waiter has ended.
    platform::wait_for_program(*waiter);
    EXPECT_TRUE(orphaned.temporary_folder_empty());
}

TEST(LinuxInstall, ThePackageToolWaitsABoundedTimeForDpkgsLockAndNamesItWhenItStaysTaken) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    struct Case {
        const char* what;
        std::chrono::seconds held_for;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"freed within the wait", std::chrono::seconds(1), ""},
        {"never freed", std::chrono::seconds(600),
         not_installed + "another program held dpkg's lock for longer than the 3 seconds waited (E: Could not get lock "
                         "/var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr))"},
    };
    for (const auto& c : cases) {
        RecordedHandOff hand_off({});
        // The package tool gets this wait as its option, and the root side learns it from the
        // variable below. Both are set to 3, the number the failure text must name.
        hand_off.installer.hand_off.package_lock_wait = std::chrono::seconds(3);
        hand_off.installer.environment.push_back("VANTREL_TEST_LOCK_WAIT=3");
        // The lock belongs to the open file, and a child gets that file too. Close-on-exec keeps
        // it out of the programs started from there; otherwise one of them could still hold the
        // lock after this test has closed its own descriptor.
        const int lock = open((hand_off.folder.path() / "dpkg-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        ASSERT_EQ(hand_off.install(package), "") << c.what;
        // The time the lock is held counts from the prompt, not from the start of the package
        // check, so a slow machine does not use it up beforehand.
        ASSERT_TRUE(testing::wait_until([&] { return hand_off.prompts() == 1u; })) << c.what;
        if (c.held_for < std::chrono::seconds(3)) {
            std::this_thread::sleep_for(c.held_for);
            close(lock);
        }
        // When the lock is never freed, the relaunch arrives while this test still holds it. The
        // 600 seconds are only compared, never waited for.
        EXPECT_EQ(hand_off.relaunches(), std::vector<std::string>{"the user's environment|" + c.failure}) << c.what;
        if (c.held_for >= std::chrono::seconds(3)) close(lock);
        EXPECT_TRUE(hand_off.temporary_folder_empty()) << c.what;
    }
}

TEST(LinuxInstall, OneHandOffAtATimeAndAWaiterThatDiedHoldsNoneBack) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    RecordedHandOff first({.status = 126, .installs = false, .waits_for_release = true});
    ASSERT_EQ(first.install(package), "");
    ASSERT_TRUE(testing::wait_until([&] { return first.prompts() == 1u; }));
    // The caller has ended by now, as `install` has returned, so it is the waiter that holds the
    // lock while the prompt is open.
    EXPECT_TRUE(platform::is_lock_held(first.installer.lock_file));

    // A second install while the first waits on its prompt: refused, nothing left behind.
    RecordedHandOff second({});
    // Only the user's hand-off lock is shared. The second install has scripts and a temporary
    // folder of its own, so what it prompted or left behind can be told from the first one's.
    second.installer.lock_file = first.installer.lock_file;
    EXPECT_EQ(second.install(package), hand_off_running_message);
    EXPECT_FALSE(second.prompted());
    EXPECT_TRUE(second.temporary_folder_empty());

    testing::write_file(first.folder.path() / "release", "");
    EXPECT_EQ(first.relaunches(),
              std::vector<std::string>{"the user's environment|" + not_installed + "the authorisation was dismissed"});
    // Polled, because the lock is let go by another process in its own time.
    EXPECT_TRUE(testing::wait_until([&] { return !platform::is_lock_held(first.installer.lock_file); }));

    // A waiter killed during the prompt or the install: the authorisation
    // program, then the root side, holds a lock until the install has ended,
    // so another start prompts nothing; then none is left.
    struct Killed {
        const char* what;
        RecordedHandOff::Behaviour behaviour;
        const char* under_way;  // the recorder that shows it
    };
    const std::vector<Killed> kills = {
        {"during the prompt", {.waits_for_release = true}, "prompts"},
        {"during the install", {.install_waits_for_finish = true}, "package-tool-arguments"},
    };
    for (const auto& k : kills) {
        RecordedHandOff killed(k.behaviour);
        ASSERT_EQ(killed.install(package), "") << k.what;
        // Makes sure that the prompt or the package tool has started before the waiter is killed,
        // so that the kill lands in the phase the row names.
        ASSERT_FALSE(killed.recorded(k.under_way).empty()) << k.what << ": never got that far";
        // The authorisation script recorded its parent, which is the waiter.
        const int waiter = std::stoi(killed.recorded("waiter-pid").at(0));
        ::kill(waiter, SIGKILL);
        RecordedHandOff again({});
        again.installer.lock_file = killed.installer.lock_file;
        // The waiter's own lock goes with the waiter. The second start has to see the install lock
        // as well, or it would find nothing under way and prompt again.
        again.installer.hand_off.install_lock = killed.installer.hand_off.install_lock;
        EXPECT_EQ(again.install(package), hand_off_running_message) << k.what;
        EXPECT_FALSE(again.prompted()) << k.what;
        // Only one of the two files is waited for in each row, and the other does no harm.
        testing::write_file(killed.folder.path() / "release", "");
        testing::write_file(killed.folder.path() / "finish", "");
        // The install goes on to its end without its waiter: dpkg's record turns to build 8
        // although nobody is left to report it or to start the application.
        EXPECT_TRUE(testing::wait_until([&] {
            return testing::read_file(killed.folder.path() / "dpkg") == "installed 0.1.0~build.8";
        })) << k.what;
        EXPECT_TRUE(testing::wait_until([&] {
            return !platform::is_lock_held(killed.installer.lock_file) &&
                   !platform::is_lock_held(killed.installer.hand_off.install_lock);
        })) << k.what;
        EXPECT_EQ(killed.prompts(), 1u) << k.what;
    }
}

TEST(LinuxInstall, AWaiterAskedToStopRemovesThePackageAndStartsTheApplicationAgainAtOnce) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    RecordedHandOff hand_off({.waits_for_release = true});
    // A caller that is still running: the waiter asked to stop does not wait for it either.
    std::jthread caller([&] { EXPECT_EQ(hand_off.install(package, std::chrono::seconds(10)), ""); });
    const auto waiter_pid = hand_off.recorded("waiter-pid");
    ASSERT_FALSE(waiter_pid.empty()) << "the waiter never asked";
    const int waiter = std::stoi(waiter_pid.front());
    ::kill(waiter, SIGTERM);
    // `release` is not written before this point: the relaunch comes while the prompt is still
    // open, so the message says that the update was not awaited and not that it failed.
    EXPECT_EQ(hand_off.relaunches(),
              std::vector<std::string>{"the user's environment|the update to vantrel-desktop 0.1.0~build.8 was not "
                                       "awaited: its waiting program was asked to stop"});
    // The one case in which the application is started beside a caller that still runs. "running"
    // also proves that the waiter did not simply sit out the ten seconds.
    EXPECT_EQ(hand_off.recorded("caller"), std::vector<std::string>{"running"});
    EXPECT_TRUE(hand_off.temporary_folder_empty());
    caller.join();
}

// Which of the signals that stop a program are in a signal set of
// /proc/<pid>/status (bit n - 1 for signal n).
std::vector<int> stopping_signals_in(unsigned long long set) {
    std::vector<int> found;
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) {
        // SIGTERM is 15, so its bit is 14 and a set of 0x4000 holds that signal alone.
        if (set & (1ull << (signal - 1))) found.push_back(signal);
    }
    return found;
}

// The waiter and what it starts are out of reach of the application's terminal
// (a hang-up or Ctrl+C there ends neither), yet can be stopped the usual way:
// no signal is left blocked or ignored for the install or the relaunch, and the relaunch
// gets its own arguments and a free lock (never the waiter's descriptor).
TEST(LinuxInstall, TheInstallRunsInASessionOfItsOwnWithNoSignalHeldBackAndTheRelaunchFindsTheLockFree) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    RecordedHandOff hand_off({});
    // An argument with a space and an empty one are the two that a command line put together as
    // text would lose.
    hand_off.installer.relaunch.arguments = {"--first", "second argument", ""};
    ASSERT_EQ(hand_off.install(package), "");
    EXPECT_EQ(hand_off.relaunches(), std::vector<std::string>{"the user's environment|"});
    const auto session = hand_off.recorded("session");
    ASSERT_EQ(session.size(), 1u);
    // The script read its session from the sixth field of its `/proc` stat line. The test process
    // passes its own session on to the caller it forks, so a waiter without a new session would
    // show the same number.
    EXPECT_NE(std::stoi(session[0]), getsid(0)) << "the install runs in the application's session";
    for (const char* program : {"authorise", "relaunch"}) {
        const auto signals = hand_off.recorded((std::string(program) + "-signals").c_str());
        // Two lines in the order of the status file: first the blocked signals, then the ignored
        // ones, both in hexadecimal.
        ASSERT_EQ(signals.size(), 2u) << program;
        EXPECT_EQ(stopping_signals_in(std::stoull(signals[0], nullptr, 16)), std::vector<int>{})
            << program << " blocks them";
        EXPECT_EQ(stopping_signals_in(std::stoull(signals[1], nullptr, 16)), std::vector<int>{})
            << program << " ignores them";
    }
    // The relaunch script tries the lock without waiting. "held" would mean that the waiter kept
    // it too long or that its descriptor was passed on to the application.
    EXPECT_EQ(hand_off.recorded("relaunch-lock"), std::vector<std::string>{"free"});
    // The script joins its arguments with `|`, so the bar at the end is the empty third argument.
    EXPECT_EQ(hand_off.recorded("relaunch-arguments"), std::vector<std::string>{"--first|second argument|"});
}

// Every hand-off leaves its lock file behind; a start glances at it (and must
// let go of it) before its own hand-off. A lock file that cannot be opened
// holds nothing back either.
TEST(LinuxInstall, ALockFileLeftBehindOrOneThatCannotBeOpenedHoldsNoUpdateBack) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    enum class Lock { left_behind, symbolic_link, folder };
    const std::pair<const char*, Lock> rows[] = {{"left behind by an earlier hand-off", Lock::left_behind},
                                                 {"a symbolic link, never followed", Lock::symbolic_link},
                                                 {"a folder", Lock::folder}};
    for (const auto& [what, lock] : rows) {
        RecordedHandOff hand_off({});
        const auto& file = hand_off.installer.lock_file;
        if (lock == Lock::left_behind) testing::write_file(file, "");
        // The link points at a name that does not exist, so opening it through the link could
        // create `elsewhere` in the folder.
        if (lock == Lock::symbolic_link) std::filesystem::create_symlink(hand_off.folder.path() / "elsewhere", file);
        if (lock == Lock::folder) std::filesystem::create_directory(file);
        // This is the glance a start takes. It has to answer "not held" for all three, and after
        // it the hand-off must still get through.
        EXPECT_FALSE(platform::is_lock_held(file)) << what;
        ASSERT_EQ(hand_off.install(package), "") << what;
        EXPECT_EQ(hand_off.relaunches(), std::vector<std::string>{"the user's environment|"}) << what;
        EXPECT_EQ(hand_off.prompts(), 1u) << what;
    }
}

TEST(HandOffLock, IsInTheRuntimeFolderOnlyWhenThatIsAnAbsolutePath) {
    testing::TempFolder cache;
    testing::ScopedEnvironment cache_home("XDG_CACHE_HOME", cache.path().string());
    // The specification of these folders takes a relative path as invalid, and an empty variable
    // counts as an unset one. All three cases fall back to the user's cache folder.
    const std::pair<std::optional<std::string>, std::filesystem::path> rows[] = {
        {"/run/user/4242", "/run/user/4242/vantrel-desktop-update.lock"},
        {"relative/runtime", cache.path() / "vantrel-desktop-update.lock"},
        {"", cache.path() / "vantrel-desktop-update.lock"},
        {std::nullopt, cache.path() / "vantrel-desktop-update.lock"},
    };
    for (const auto& [runtime, lock_file] : rows) {
        testing::ScopedEnvironment runtime_folder("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(platform::user_lock_file(hand_off_lock_name), lock_file) << runtime.value_or("(unset)");
    }
}

// The waiting program as something else might start it: a call that breaks
// its contract is refused with one report and exit status 2, an install that
// cannot start with one report and exit status 1; either way nothing on its
// error stream (which is the user's terminal or journal). The programs it is
// named are stand-ins that record being started, so that a waiter which took
// a malformed call for a good one starts nothing real.
TEST(UpdateWaiter, AMalformedCallOrAnInstallThatCannotStartEndsWithOneReportAndNothingOnTheErrorStream) {
    testing::TempFolder folder;
    const auto started = folder.path() / "started";
    const auto stand_in = folder.path() / "stand-in";
    testing::write_file(stand_in, "#!/bin/sh\necho \"$0 $*\" >> '" + started.string() + "'\n");
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
    const auto package_folder = folder.path() / "vantrel-update-x";
    // The waiter's arguments go by position: caller, version, digest, package file, authorisation
    // program, root side, package query, lock wait, install lock, hand-off lock, and the program
    // to start again, which its own arguments may follow. These eleven are the fewest it accepts.
    const std::vector<std::string> well_formed = {"4242",
                                                  "0.1.0~build.8",
                                                  std::string(64, 'a'),
                                                  (package_folder / "update.deb").string(),
                                                  stand_in.string(),
                                                  (folder.path() / "installer").string(),
                                                  stand_in.string(),
                                                  "120",
                                                  (folder.path() / "install.lock").string(),
                                                  (folder.path() / "hand-off.lock").string(),
                                                  stand_in.string()};
    const auto with = [&](std::size_t at, std::string value) {
        auto arguments = well_formed;
        arguments[at] = std::move(value);
        return arguments;
    };
    const std::string usage = "usage: vantrel-update-waiter <caller> <version> ";
    const std::string numbers = "vantrel-update-waiter: the caller and the lock wait are numbers";
    const auto missing = folder.path() / "missing-pkexec";
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string report;  // prefix
        int status = 2;
    };
    // The numeric rows change one position each and leave the rest well formed, so only that
    // position can be the reason. `42x` shows that digits at the beginning are not enough. The
    // last row is a correct call whose program cannot start, hence the other status.
    const std::vector<Case> cases = {
        {"no arguments", {}, usage},
        {"one argument short", std::vector<std::string>(well_formed.begin(), well_formed.end() - 1), usage},
        {"caller 0", with(0, "0"), numbers},
        {"a negative caller", with(0, "-1"), numbers},
        {"a caller that is not a number", with(0, "42x"), numbers},
        {"a negative lock wait", with(7, "-1"), numbers},
        {"an authorisation program that does not exist", with(4, missing.string()),
         "cannot start " + missing.string() + ": No such file or directory", 1},
    };
    for (const auto& c : cases) {
        // Made again for every case, so that none depends on what the one before it left.
        std::filesystem::create_directories(package_folder);
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        platform::ProgramStreams streams;
        streams.descriptor_3 = report[1];
        streams.error_file = folder.path() / "errors";
        std::filesystem::remove(streams.error_file);
        auto waiter = platform::start_program({VANTREL_UPDATE_WAITER, c.arguments}, {}, streams);
        // This copy of the writing end has to go, or the loop below would wait for ever: a pipe
        // ends only when its last writer has closed it.
        close(report[1]);
        ASSERT_TRUE(waiter.ok()) << waiter.error();
        std::string reported;
        char bytes[512];
        for (ssize_t got; (got = read(report[0], bytes, sizeof bytes)) > 0;) reported.append(bytes, got);
        close(report[0]);
        const int status = platform::wait_for_program(*waiter);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.what << ": wait status " << status;
        // A failure is reported with a `-` in front of its text.
        EXPECT_TRUE(reported.starts_with("-" + c.report)) << c.what << ": " << reported;
        EXPECT_EQ(testing::read_file(streams.error_file), "") << c.what;
        EXPECT_FALSE(std::filesystem::exists(started)) << c.what << " started " << testing::read_file(started);
        // Cleared so that one waiter that did start something does not fail the cases after it
        // too.
        std::filesystem::remove(started);
    }
}

TEST(UpdateWaiter, ReadsBackWhatTheApplicationGivesItTheRelaunchsArgumentsIncluded) {
    // No arguments and a single empty one are different things, and the relaunch has to keep them
    // apart.
    const std::vector<std::vector<std::string>> relaunch_arguments = {{}, {"--first", "second argument"}, {""}};
    for (const auto& arguments : relaunch_arguments) {
        DebianHandOff programs;
        programs.authorisation_program = "/usr/bin/pkexec";
        programs.privileged_installer = "/usr/lib/vantrel-desktop/vantrel-update-installer";
        programs.package_query = "/usr/bin/dpkg-query";
        // Differs from the default of 120, so a wait that was lost on the way and filled in again
        // by default would be noticed.
        programs.package_lock_wait = std::chrono::seconds(7);
        programs.install_lock = "/run/vantrel-desktop-update.lock";
        const WaitingHandOff given{4242,
                                   "0.1.0~build.8",
                                   std::string(64, 'a'),
                                   "/tmp/x/update.deb",
                                   programs,
                                   "/run/user/1000/vantrel-desktop-update.lock",
                                   {"/usr/bin/vantrel-desktop", arguments}};
        const auto texts = waiter_arguments(given);
        std::vector<const char*> argv;
        // The pointers lead into `texts`, which must stay unchanged and alive until the arguments
        // have been read.
        for (const auto& text : texts) argv.push_back(text.c_str());
        const auto read = read_waiter_arguments(argv);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read->caller, 4242);
        EXPECT_EQ(read->version, given.version);
        EXPECT_EQ(read->package_sha256, given.package_sha256);
        EXPECT_EQ(read->package_file, given.package_file);
        EXPECT_EQ(read->hand_off.authorisation_program, programs.authorisation_program);
        EXPECT_EQ(read->hand_off.privileged_installer, programs.privileged_installer);
        EXPECT_EQ(read->hand_off.package_query, programs.package_query);
        EXPECT_EQ(read->hand_off.package_lock_wait, programs.package_lock_wait);
        EXPECT_EQ(read->hand_off.install_lock, programs.install_lock);
        EXPECT_EQ(read->lock_file, given.lock_file);
        EXPECT_EQ(read->relaunch.program, given.relaunch.program);
        EXPECT_EQ(read->relaunch.arguments, arguments);
    }
}

TEST(LinuxInstall, OtherArtefactsAndOtherCopiesFailBeforeAnythingIsHandedOff) {
    using namespace std::string_literals;
    const auto newer = testing::build_debian_package({.version = "0.1.0~build.8"});
    const auto older = testing::build_debian_package({.version = "0.1.0~build.6"});
    struct Case {
        const char* what;
        std::string artefact;
        std::string failure;
        std::string package_kind = "deb";
        std::string installed = "installed 0.1.0~build.7+569be990e358";
    };
    // The artefact rows keep the default build kind and dpkg record, so only the artefact can be
    // at fault; the last four offer a good newer package and change what the running copy is. In
    // the `config-files` row the version matches, but dpkg's state says that only configuration is
    // left, and that does not count as installed.
    const std::vector<Case> cases = {
        {"installer executable", "MZ\x90\x00 windows"s, invalid_format_message},
        {"MSI package", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi"s, invalid_format_message},
        {"unknown format", "#!/bin/sh\nrm -rf ~\n"s, invalid_format_message},
        {"ZIP without a package", testing::build_zip({{"setup.exe", "MZ"}, {"readme", "r"}}),
         no_installer_in_archive_message},
        {"ZIP holding something else named .deb", testing::build_zip({{"fake.deb", "not a package"}}),
         invalid_format_message},
        {"ZIP with a hostile name", testing::build_zip({{"../x.deb", older}}), "the archive holds an entry"},
        {"older package", older, "the Debian package's version `0.1.0~build.6` is not newer"},
        {"another package", testing::build_debian_package({.name = "bash", .version = "9.9"}),
         "the Debian package is `bash`, not `vantrel-desktop`"},
        {"a package of another version than its release", testing::build_debian_package({.version = "0.1.0~build.9"}),
         "the Debian package's version `0.1.0~build.9` is not the release's `0.1.0~build.8` it was downloaded for"},
        {"a build not marked as the Debian package's", newer, "this build is not marked as the Debian package's", ""},
        {"a copy dpkg does not list", newer,
         "dpkg does not list vantrel-desktop 0.1.0~build.7+569be990e358 as installed (it is not installed)", "deb", ""},
        {"a copy of another version than dpkg lists", newer,
         "dpkg does not list vantrel-desktop 0.1.0~build.7+569be990e358 as installed (it lists 0.1.0~build.5)", "deb",
         "installed 0.1.0~build.5"},
        {"a package dpkg knows but has removed", newer, "dpkg does not list vantrel-desktop", "deb",
         "config-files 0.1.0~build.7+569be990e358"},
    };
    for (const auto& c : cases) {
        RecordedHandOff hand_off({.installed = c.installed});
        hand_off.installer.package_kind = c.package_kind;
        const auto failure = hand_off.install(c.artefact);
        EXPECT_TRUE(failure.starts_with(c.failure)) << c.what << ": " << failure;
        // Neither the authorisation program was started nor a package left in TMPDIR, so each of
        // these failures came before the hand-off.
        EXPECT_FALSE(hand_off.prompted()) << c.what;
        EXPECT_TRUE(hand_off.temporary_folder_empty()) << c.what;
    }
}

TEST(LinuxInstall, NothingIsHandedOffOnceStopIsRequested) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    std::stop_source stop;
    stop.request_stop();
    // The two artefacts meet the stop at different steps: a plain package before its hand-off, an
    // archive already while it is unpacked, each with its own message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {package, "the install was abandoned because the application is closing"},
        {testing::build_zip({{"vantrel.deb", package}}), unpacking_abandoned_message},
    };
    for (const auto& [artefact, failure] : cases) {
        RecordedHandOff hand_off({});
        hand_off.installer.stop = stop.get_token();
        // Called in the test process itself, without the installed-package check and without a
        // child, as no hand-off is to come out of it.
        EXPECT_EQ(install_on_linux(artefact, hand_off.installer).error(), failure);
        EXPECT_FALSE(hand_off.prompted());
        EXPECT_TRUE(hand_off.temporary_folder_empty());
    }

    // The installed-package check ends its query at once.
    RecordedHandOff slow({});
    // `exec` makes the sleep the query process itself, so ending the query leaves no child of a
    // shell behind.
    testing::write_file(slow.installer.hand_off.package_query, "#!/bin/sh\nexec sleep 60\n");
    std::stop_source closing;
    // The delay lets the query get under way first, so that the stop has a running program to end.
    std::thread close_soon([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        closing.request_stop();
    });
    slow.installer.stop = closing.get_token();
    const auto started = std::chrono::steady_clock::now();
    const auto checked = check_installable_on_linux(slow.installer);
    close_soon.join();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), platform::program_abandoned_message);
    // Half the query's 60 seconds: generous for a slow machine, yet out of reach for a check that
    // waits for the query to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(UpdaterEnvironment, TakesTheFailureOfTheLastInstallOutOfTheEnvironment) {
    testing::ScopedEnvironment failure(hand_off_failure_variable, "why");
    const auto environment = updater_environment_for("deb");
    EXPECT_EQ(environment.hand_off_failure, "why");
    // The text is moved into the returned environment and taken out of the process. Left in place,
    // it would also be passed on to the next install and reported a second time.
    EXPECT_EQ(std::getenv(hand_off_failure_variable), nullptr) << "what this run starts would inherit it";
    EXPECT_EQ(environment.waiter.filename(), waiter_program_name);
}

// The start-up check as the application runs it, over a feed offering a
// newer signed package, in a child process whose error stream is a file: the
// lines it writes when it must not hand off.
TEST(StartupCheck, AHandOffUnderWayOrALostRaceForItsLockIsASkipAndARunAfterAFailedInstallChecksNothing) {
    const auto package = testing::build_debian_package({.version = "0.1.0~build.8"});
    // The three moments at which the check can learn that it must not hand off: before it asks the
    // feed, after it has downloaded the package, and from the failure it was started with.
    enum class Scene { lock_held, lock_taken_after_the_glance, last_install_failed };
    struct Case {
        const char* what;
        Scene scene;
        std::string line;
        // Two requests are the manifest and the package: the race is lost only after the download.
        // The other two scenes end before the feed is asked at all.
        std::size_t requests;  // the feed answered
    };
    const std::string skipped = "Desktop update check skipped: an update of the application is being installed";
    const std::vector<Case> cases = {
        {"a waiter holds the lock as the application starts", Scene::lock_held, skipped, 0},
        {"another waiter takes the lock after the start's glance", Scene::lock_taken_after_the_glance, skipped, 2},
        // (Its line is the failure's, written before the check: report_hand_off_failure.)
        {"the run started again after a failed install", Scene::last_install_failed, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestFeed feed;
        SigningKey key;
        feed.put("update.deb", package);
        feed.put("latest.json",
                 json({{"version", "0.1.0-build.8"},
                       {"platforms",
                        {{"linux-x86_64", {{"url", feed.url("/update.deb")}, {"signature", key.sign(package)}}}}}})
                     .dump());
        feed.set_routes(
            {{"/desktop/latest.json", {{"file", "latest.json"}}}, {"/update.deb", {{"file", "update.deb"}}}});
        testing::TempFolder runtime{"vantrel-runtime"};
        // Has to be set before the lock file's path is worked out below. The child inherits it, so
        // the check arrives at the same path, away from the user's real lock.
        testing::ScopedEnvironment runtime_folder("XDG_RUNTIME_DIR", runtime.path().string());
        RecordedHandOff hand_off({});
        const auto lock_file = platform::user_lock_file(hand_off_lock_name);
        const auto holder = hand_off.folder.path() / "holder-pid";
        // Takes the lock in the background and keeps it by sleeping. The process id is written to
        // a second file and then renamed, so `holder` is complete as soon as it exists; `exec`
        // keeps that id for the sleep. The output is redirected because the query's output would
        // otherwise stay open as long as the lock is held.
        const std::string hold_lock = "flock -n '" + lock_file.string() + "' sh -c 'echo $$ > \"" + holder.string() +
                                      ".new\" && mv \"" + holder.string() + ".new\" \"" + holder.string() +
                                      "\" && exec sleep 600' </dev/null >/dev/null 2>&1 &";
        if (c.scene == Scene::lock_held) {
            ASSERT_TRUE(testing::run_program({"sh", "-c", hold_lock}));
            // The lock is taken in the background, so the check may start only once it is seen to
            // be held.
            ASSERT_TRUE(testing::wait_until([&] { return platform::is_lock_held(lock_file); }));
        }
        if (c.scene == Scene::lock_taken_after_the_glance) {
            // The installed-package query comes after the glance and before the hand-off.
            testing::write_file(hand_off.installer.hand_off.package_query,
                                "#!/bin/sh\n" + hold_lock + "\nwhile [ ! -e '" + holder.string() +
                                    "' ]; do sleep 0.1; done\ncat '" + (hand_off.folder.path() / "dpkg").string() +
                                    "'\n");
        }

        platform::ApplicationConfig config;
        config.version = current_version;
        config.service_settings["updater"] = {{"endpoints", {feed.url("/desktop/latest.json")}},
                                              {"pubkey", key.public_key_base64()}};
        // Filled by position. The failure is given only in the last scene, where its mere presence
        // has to stop the check.
        const UpdaterEnvironment environment{{"linux", "x86_64", "deb"},
                                             feed.ca_file(),
                                             hand_off.installer.hand_off,
                                             hand_off.installer.relaunch.program,
                                             VANTREL_UPDATE_WAITER,
                                             c.scene == Scene::last_install_failed
                                                 ? std::optional<std::string>("the authorisation was dismissed")
                                                 : std::nullopt,
                                             std::nullopt};
        const auto errors = hand_off.folder.path() / "errors";
        // The error stream is redirected for the whole process, so the check runs in a child and
        // the test's own messages keep their place.
        const pid_t child = fork();
        if (child == 0) {
            const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(file, 2);
            platform::Executor executor(1);
            const platform::Result<std::filesystem::path> resources = hand_off.folder.path();
            const platform::Environment user_environment = hand_off.installer.environment;
            run_startup_update_check(platform::AppHandle(config, resources, user_environment, executor), environment,
                                     {});
            // Leaves without destructors, which belong to the parent: the child has copies of the
            // feed, the folders and the recorders.
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // Done ahead of the expectations, so the lock's holder does not sleep on for its ten
        // minutes when one of them fails.
        if (std::filesystem::exists(holder)) ::kill(std::stoi(testing::read_file(holder)), SIGTERM);

        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The whole stream is compared, so a second line or a stray message of a library would be
        // noticed too.
        EXPECT_EQ(testing::read_file(errors), c.line.empty() ? "" : c.line + "\n");
        // The feed has no record file until its first request, which is why its absence counts as
        // none.
        const auto requests = std::filesystem::exists(feed.folder() / "requests.jsonl") ? feed.requests().size() : 0;
        EXPECT_EQ(requests, c.requests);
        EXPECT_FALSE(hand_off.prompted());
        EXPECT_TRUE(hand_off.temporary_folder_empty());
    }
}

}  // namespace
}  // namespace vantrel::updates
