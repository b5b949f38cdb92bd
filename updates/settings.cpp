/*
 * Turns the updater's JSON settings into a checked UpdaterSettings, and the build's platform,
 * processor and package kind into manifest keys and endpoint addresses. read_updater_settings
 * returns at the first value that does not fit, so a caller gets either a whole settings object or
 * one message. this_build_target supplies the BuildTarget that platform_keys and fill_placeholders
 * read. The functions keep no state between calls.
 */
#include "updates/settings.h"

#include <array>
#include <optional>

namespace vantrel::updates {

namespace {

using nlohmann::json;

platform::Result<InstallMode> read_install_mode(const json& value) {
    if (!value.is_string()) return platform::fail("`installMode` must be a string");
    const auto text = value.get<std::string>();
    if (text == "basicUi") return InstallMode::basic_ui;
    if (text == "quiet") return InstallMode::quiet;
    if (text == "passive") return InstallMode::passive;
    return platform::fail("`installMode` must be `basicUi`, `quiet` or `passive`, not `" + text + "`");
}

// One element of another type refuses the whole list; an empty array is accepted here and gives an
// empty list.
platform::Result<std::vector<std::string>> read_strings(const json& value, std::string_view key) {
    const auto wrong = platform::fail("`" + std::string(key) + "` must be an array of strings");
    if (!value.is_array()) return wrong;
    std::vector<std::string> strings;
    for (const auto& element : value) {
        if (!element.is_string()) return wrong;
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Length of the placeholder opening ("{{" or "%7B%7B") or closing token at the start of `text`, or 0.
std::size_t token_length(std::string_view text, char brace, std::string_view encoded) {
    if (text.size() >= 2 && text[0] == brace && text[1] == brace) return 2;
    if (starts_with_ignoring_case(text, encoded)) return encoded.size();
    return 0;
}

}  // namespace

platform::Result<UpdaterSettings> read_updater_settings(const json& settings) {
    if (!settings.is_object()) return platform::fail("the updater settings must be an object");
    UpdaterSettings read;
    if (auto endpoints = settings.find("endpoints"); endpoints != settings.end()) {
        auto strings = read_strings(*endpoints, "endpoints");
        if (!strings) return platform::fail(strings.error());
        read.endpoints = std::move(strings).value();
    }
    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string()) return platform::fail("`pubkey` is missing or not a string");
    read.public_key = pubkey->get<std::string>();
    if (auto insecure = settings.find("dangerousInsecureTransportProtocol"); insecure != settings.end()) {
        if (!insecure->is_boolean()) {
            return platform::fail("`dangerousInsecureTransportProtocol` must be a boolean");
        }
        read.allow_insecure_transport = insecure->get<bool>();
    }
    // Read on every platform, so a bad `installMode` fails the settings on Linux too.
    if (auto windows = settings.find("windows"); windows != settings.end()) {
        if (!windows->is_object()) return platform::fail("`windows` must be an object");
        if (auto mode = windows->find("installMode"); mode != windows->end()) {
            auto read_mode = read_install_mode(*mode);
            if (!read_mode) return platform::fail(read_mode.error());
            read.install_mode = *read_mode;
        }
        if (auto arguments = windows->find("installerArgs"); arguments != windows->end()) {
            auto strings = read_strings(*arguments, "installerArgs");
            if (!strings) return platform::fail(strings.error());
            read.installer_arguments = std::move(strings).value();
        }
    }

    // Checked after the reading because a missing "endpoints" key and an empty array both end up
    // here, and because the HTTPS rule depends on the insecure-transport flag. One endpoint that
    // is not HTTPS refuses the whole list.
    if (read.endpoints.empty()) return platform::fail(no_endpoints_message);
    if (!read.allow_insecure_transport) {
        for (const auto& endpoint : read.endpoints) {
            if (!starts_with_ignoring_case(endpoint, "https://")) return platform::fail(insecure_endpoint_message);
        }
    }
    return read;
}

// Fixed by the compiler's macros, not looked up at run time; a build that is not for Windows is
// named "linux", and an unlisted processor stops compilation.
BuildTarget this_build_target(std::string_view package_kind) {
#if defined(__x86_64__) || defined(_M_X64)
    constexpr const char* architecture = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    constexpr const char* architecture = "aarch64";
#else
#error "no update architecture name for this processor"
#endif
#if defined(_WIN32)
    constexpr const char* platform = "windows";
#else
    constexpr const char* platform = "linux";
#endif
    return {platform, architecture, std::string(package_kind)};
}

// The more specific key goes first because choose_artefact takes the first one listed: for a "deb"
// build, "linux-x86_64-deb" is tried before "linux-x86_64".
std::vector<std::string> platform_keys(const BuildTarget& target) {
    const std::string base = target.platform + "-" + target.architecture;
    if (target.package_kind.empty()) return {base};
    return {base + "-" + target.package_kind, base};
}

// Scans once from left to right and does not look again at inserted text, so a value that itself
// held "{{arch}}" would stay as it is. Values go in without percent-encoding.
std::string fill_placeholders(std::string_view url, std::string_view current_version, const BuildTarget& target) {
    const std::array<std::pair<std::string_view, std::string_view>, 4> values = {{
        {"current_version", current_version},
        {"target", target.platform},
        {"arch", target.architecture},
        {"bundle_type", target.package_kind.empty() ? std::string_view("unknown") : target.package_kind},
    }};
    std::string filled;
    std::size_t at = 0;
    while (at < url.size()) {
        std::optional<std::pair<std::size_t, std::string_view>> match;  // length matched, replacement
        if (const auto open = token_length(url.substr(at), '{', "%7b%7b")) {
            for (const auto& [name, value] : values) {
                const auto rest = url.substr(at + open);
                if (!rest.starts_with(name)) continue;
                // The name must be followed directly by a closing token, so "{{targets}}" and "{{
                // arch }}" are copied unchanged. The two ends may differ in form: "{{arch%7D%7D"
                // is replaced as well.
                if (const auto close = token_length(rest.substr(name.size()), '}', "%7d%7d")) {
                    // For "{{arch}}" the length is 2 + 4 + 2 = 8; fully encoded it is 6 + 4 + 6 =
                    // 16.
                    match = {{open + name.size() + close, value}};
                    break;
                }
            }
        }
        if (match) {
            filled += match->second;
            at += match->first;
        } else {
            // Moving on by one character lets a placeholder start inside a failed match:
            // "{{{arch}}" gives "{" and then the architecture.
            filled += url[at++];
        }
    }
    return filled;
}

}  // namespace vantrel::updates
