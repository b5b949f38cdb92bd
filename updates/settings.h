#pragma once
// The updater's settings (the "updater" object of the service settings), what
// this build is (target, architecture, package kind), and the manifest
// addresses built from both.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace vantrel::updates {

enum class InstallMode { basic_ui, quiet, passive };

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string public_key;  // base64 of the minisign public key text
    InstallMode install_mode = InstallMode::passive;
    std::vector<std::string> installer_arguments;
    bool allow_insecure_transport = false;
};

inline constexpr const char* no_endpoints_message = "Updater does not have any endpoints set.";
inline constexpr const char* insecure_endpoint_message =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Reads the settings object; fails on a key of the wrong type, on an empty
// endpoint list, and on an endpoint that is not HTTPS (unless allowed).
platform::Result<UpdaterSettings> read_updater_settings(const nlohmann::json& settings);

// What the running executable is: "windows" or "linux", "x86_64" or "aarch64",
// and the package kind it was packaged for ("" when unmarked).
struct BuildTarget {
    std::string platform;
    std::string architecture;
    std::string package_kind;
};

// This executable, with the package kind recorded at build time.
BuildTarget this_build_target(std::string_view package_kind);

// The keys under which the manifest's "platforms" may list this build, in the
// order tried: "<platform>-<arch>-<kind>" (only when marked), "<platform>-<arch>".
std::vector<std::string> platform_keys(const BuildTarget& target);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} in
// their plain and percent-encoded ("%7B%7B…%7D%7D", either case) forms. An
// unmarked build's bundle type is "unknown".
std::string fill_placeholders(std::string_view url, std::string_view current_version, const BuildTarget& target);

}  // namespace vantrel::updates
