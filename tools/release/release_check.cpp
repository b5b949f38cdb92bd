// The release tool's checks, run by ./scripts/release over the application's
// own update code (see feed_check.h):
//
//   release_check version VERSION [--previous VERSION]
//       prints VERSION's Debian form, or one line saying why it cannot be released
//   release_check verify --feed DIR --pubkey VALUE --from VERSION [--kind deb|nsis|msi] [--base-url URL]
//       prints one line: whether a build of VERSION with that key installs the release in DIR
//
// Exit status 0 when the version can be released or the build installs the
// release, 1 when not, 2 on wrong usage.
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "tools/release/feed_check.h"

namespace {

constexpr const char* usage =
    "usage: release_check version VERSION [--previous VERSION]\n"
    "       release_check verify --feed DIR --pubkey VALUE --from VERSION [--kind deb|nsis|msi] [--base-url URL]\n";

// "--name value" pairs; nothing when an argument is not one of `names` or has no value.
std::optional<std::map<std::string, std::string>> read_options(int argc, char** argv, int first,
                                                               std::initializer_list<std::string> names) {
    std::map<std::string, std::string> options;
    for (int i = first; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc || std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
        options[name] = argv[i + 1];
    }
    return options;
}

int wrong_usage() {
    std::cerr << usage;
    return 2;
}

int check_version(int argc, char** argv) {
    if (argc < 3) return wrong_usage();
    auto options = read_options(argc, argv, 3, {"--previous"});
    if (!options) return wrong_usage();
    std::optional<std::string> previous;
    if (options->contains("--previous")) previous = options->at("--previous");
    auto debian_form = vantrel::tools::check_release_version(argv[2], previous);
    if (!debian_form) {
        std::cerr << debian_form.error() << "\n";
        return 1;
    }
    std::cout << *debian_form << "\n";
    return 0;
}

int verify(int argc, char** argv) {
    auto options = read_options(argc, argv, 2, {"--feed", "--pubkey", "--from", "--kind", "--base-url"});
    if (!options || !options->contains("--feed") || !options->contains("--pubkey") || !options->contains("--from")) {
        return wrong_usage();
    }
    const auto kind = options->contains("--kind") ? options->at("--kind") : std::string("deb");
    if (kind != "deb" && kind != "nsis" && kind != "msi") {
        std::cerr << "the kind " << kind << " is none of deb, nsis and msi\n";
        return 2;
    }
    auto from = vantrel::versions::SemanticVersion::parse(options->at("--from"));
    if (!from) {
        std::cerr << "the version " << options->at("--from") << " is not a semantic version: " << from.error() << "\n";
        return 2;
    }
    std::string base_url = options->contains("--base-url") ? options->at("--base-url") : std::string();
    while (base_url.ends_with('/')) base_url.pop_back();
    const auto verdict =
        vantrel::tools::check_feed({options->at("--feed"), base_url, options->at("--pubkey"), *from, kind});
    std::cout << verdict.line << "\n";
    return verdict.installs ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "version") return check_version(argc, argv);
    if (command == "verify") return verify(argc, argv);
    return wrong_usage();
}
