#include "tools/release/feed_check.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/private_folder.h"
#include "updates/artefact.h"
#include "updates/check.h"
#include "updates/debian_package.h"
#include "updates/release.h"
#include "versions/debian_version.h"

namespace vantrel::tools {

namespace {

// The whole file, byte for byte. An empty file gives an empty string, which is not the same as
// nothing for a file that cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    // The extra parentheses keep this from being read as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) return std::nullopt;
    return bytes;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path a URL's rest names in the feed folder; nothing for a malformed
// escape or a step out of the folder (a static host answers neither).
std::optional<std::filesystem::path> path_in_feed(std::string_view rest) {
    // Query and fragment are cut before decoding, so an escaped "%3F" stays part of the file name:
    // "a%3Fb.deb?x=1" names "a?b.deb".
    if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded += rest[i];
            continue;
        }
        // Both digits must exist. "%41" gives 4 * 16 + 1 = 65, the letter "A"; "a%4" ends too
        // early and is refused.
        if (i + 2 >= rest.size() || hex_value(rest[i + 1]) < 0 || hex_value(rest[i + 2]) < 0) return std::nullopt;
        decoded += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
        i += 2;
    }
    const std::filesystem::path path(decoded);
    // Checked after decoding, so that escaped slashes and dots count as well. An absolute path
    // would replace the feed folder when joined to it.
    if (decoded.empty() || path.is_absolute()) return std::nullopt;
    // Components are compared whole: "%2e%2e/x" is refused, a file called "a..b" is not.
    for (const auto& part : path) {
        if (part == ".." || part == ".") return std::nullopt;
    }
    return path;
}

// Callers treat every other kind as Debian on Linux.
bool is_windows_kind(std::string_view kind) { return kind == "nsis" || kind == "msi"; }

// The checks the installer hand-off makes before it starts anything, the
// package being the release's version among them; the package's own version,
// or the failure.
platform::Result<std::string> check_artefact(std::string_view artefact, const FeedCheck& check,
                                             const versions::SemanticVersion& release_version) {
    const auto kind = updates::recognise_artefact(artefact);
    if (is_windows_kind(check.package_kind)) {
        if (kind == updates::ArtefactKind::windows_executable) return std::string("an installer executable");
        if (kind == updates::ArtefactKind::msi_package) return std::string("an MSI package");
        if (kind != updates::ArtefactKind::zip_archive) return platform::fail(updates::invalid_format_message);
    } else if (kind != updates::ArtefactKind::debian_package && kind != updates::ArtefactKind::zip_archive) {
        return platform::fail(updates::invalid_format_message);
    }
    std::string unpacked;
    std::string_view package = artefact;
    if (kind == updates::ArtefactKind::zip_archive) {
        auto folder = platform::PrivateFolder::create("vantrel-feed-check-");
        if (!folder) return platform::fail(folder.error());
        auto files = updates::unpack_zip(artefact, folder->path());
        if (!files) return platform::fail(files.error());
        const auto suffixes = is_windows_kind(check.package_kind) ? std::vector<std::string_view>{".exe", ".msi"}
                                                                  : std::vector<std::string_view>{".deb"};
        const auto found = updates::first_file_ending_in(*files, suffixes);
        if (!found) return platform::fail(updates::no_installer_in_archive_message);
        if (is_windows_kind(check.package_kind)) return std::string("the installer in a ZIP archive");
        auto bytes = read_file(*found);
        if (!bytes) return platform::fail("cannot read " + found->string());
        unpacked = std::move(*bytes);
        package = unpacked;
    }
    if (updates::recognise_artefact(package) != updates::ArtefactKind::debian_package) {
        return platform::fail(updates::invalid_format_message);
    }
    auto control = updates::read_debian_control(package);
    if (!control) return platform::fail(control.error());
    if (auto checked = updates::check_debian_package(
            *control, {updates::debian_package_name, updates::debian_architecture(), check.from, release_version});
        !checked) {
        return platform::fail(checked.error());
    }
    return std::string(updates::debian_package_name) + " " + control->at("Version");
}

// The base URL a feed folder is served at, as its manifest's artefact URLs
// name it: every one of them must be <base>/desktop/<file name> with one and
// the same base, or the folder does not hold what they name.
platform::Result<std::string> base_url_of_manifest(const updates::Release& release) {
    std::vector<std::string> urls;
    if (release.platforms) {
        for (const auto& [key, artefact] : *release.platforms) urls.push_back(artefact.url);
    } else if (release.artefact) {
        urls.push_back(release.artefact->url);
    }
    std::optional<std::string> base;
    for (const auto& url : urls) {
        const auto folder = url.rfind("/desktop/");
        const bool in_desktop = folder != std::string::npos && url.starts_with("https://") &&
                                url.find_first_of("/?#", folder + 9) == std::string::npos &&
                                url.find_first_of("?#") == std::string::npos && folder + 9 < url.size();
        if (!in_desktop) {
            return platform::fail(
                "the release's url " + url +
                " is not a file in a desktop/ folder, as this feed folder serves it (give --base-url)");
        }
        if (base && *base != url.substr(0, folder)) {
            return platform::fail("the release's urls name two hosts or folders, " + *base + "/ and " +
                                  url.substr(0, folder) + "/, not one feed (give --base-url)");
        }
        base = url.substr(0, folder);
    }
    if (!base) return platform::fail("the release names no artefact url");
    return *base;
}

// Whoever prints the verdict adds the line break, so one at the end of a failure line is dropped.
std::string without_line_break(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace

Verdict check_feed(const FeedCheck& check) {
    const updates::BuildTarget target{is_windows_kind(check.package_kind) ? "windows" : "linux", "x86_64",
                                      check.package_kind};
    const auto manifest = read_file(check.feed / "desktop/latest.json");
    if (!manifest) return {false, "the feed " + check.feed.string() + " has no readable desktop/latest.json"};
    auto release = updates::read_release(*manifest);
    if (!release) return {false, without_line_break(updates::update_failure_line(release.error()))};
    std::string base = check.base_url;
    if (base.empty()) {
        auto named = base_url_of_manifest(*release);
        if (!named) return {false, named.error()};
        base = std::move(named).value();
    }
    const std::string manifest_url = base + "/desktop/latest.json";
    std::optional<std::string> outside_feed;
    std::string artefact_url, installed;

    updates::UpdateSteps steps{
        .fetch = [&](const platform::HttpGet& request) -> platform::Result<platform::HttpResponse> {
            std::optional<std::filesystem::path> path;
            if (request.url == manifest_url) {
                path = "desktop/latest.json";
            } else if (request.url.starts_with(base + "/")) {
                artefact_url = request.url;
                path = path_in_feed(std::string_view(request.url).substr(base.size() + 1));
            } else {
                outside_feed = request.url;
                return platform::fail("outside the feed");
            }
            auto bytes = path ? read_file(check.feed / *path) : std::nullopt;
            if (!bytes) return platform::HttpResponse{404, "Not Found"};
            if (bytes->size() > request.body_limit) return platform::fail("the answer is larger than the check reads");
            return platform::HttpResponse{200, std::move(*bytes)};
        },
        .install = [&](std::string_view artefact, const versions::SemanticVersion& release_version,
                       const updates::UpdaterSettings&) -> platform::Status {
            auto checked = check_artefact(artefact, check, release_version);
            if (!checked) return platform::fail(checked.error());
            installed = std::move(checked).value();
            return {};
        },
    };
    const nlohmann::json settings = {{"endpoints", {manifest_url}}, {"pubkey", check.public_key}};
    const auto outcome = updates::check_for_update(
        {settings, check.from, target, "vantrel-release-verify", updates::artefact_size_limit, {}}, steps);

    const std::string build = "a build of " + check.from.to_string() + " (" + check.package_kind + ")";
    if (outside_feed) {
        return {false, "the release's url " + *outside_feed + " is not in this feed (" + base + "/)"};
    }
    if (!outcome) return {false, without_line_break(updates::update_failure_line(outcome.error()))};
    if (*outcome == updates::UpdateOutcome::no_update) {
        return {false, build + " would take no update: the release " + release->version.to_string() + " is not newer"};
    }
    return {true, build + " would install " + installed + " from " + artefact_url};
}

// The checks run from the version itself to its relation with the previous one, and the first that
// fails supplies the message.
platform::Result<std::string> check_release_version(std::string_view version,
                                                    const std::optional<std::string>& previous) {
    auto release = versions::SemanticVersion::parse(version);
    if (!release) return platform::fail(release.error());
    auto debian_form = versions::debian_version_of(*release);
    if (!debian_form) {
        return platform::fail("the version " + std::string(version) + " has no Debian form: " + debian_form.error());
    }
    if (!previous) return debian_form;
    auto earlier = versions::SemanticVersion::parse(*previous);
    if (!earlier) return platform::fail("the previous version: " + earlier.error());
    // Asked as a Debian build of the previous version. An error means the question could not be
    // answered, while false means the version is not newer; each has its own message.
    auto newer = updates::is_update(*release, {{}, *earlier, {"linux", "x86_64", "deb"}, {}, 0, {}});
    if (!newer) return platform::fail(newer.error());
    if (!*newer) {
        return platform::fail("the version " + std::string(version) + " is not newer than the previous version " +
                              *previous + ": builds of " + *previous + " would not install it");
    }
    return debian_form;
}

}  // namespace vantrel::tools
