#pragma once
// The application configuration: one immutable record compiled into the program
// (identity, the one window, the page's content-security policy, packaging data
// and the service settings, of which only the updater has any).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/content_security_policy.h"

namespace vantrel::shell {

struct Identity {
    std::string product_name;
    std::string version;  // semantic version text
    std::string identifier;
    // The commit a release is built from, "-dirty" after it when the tree had
    // uncommitted changes; empty in builds that are not releases.
    std::string source_commit;
};

// The one window. Behaviours not listed (placement by the system, not full
// screen, not maximised, not on top, shown and focused at creation, theme from
// the system) are the window layer's defaults.
struct WindowConfig {
    std::string label;
    std::string page;  // file of the embedded interface the window opens
    std::string title;
    double width = 0;  // inner size in logical pixels
    double height = 0;
    bool resizable = true;
    bool decorations = true;
};

struct PackagingConfig {
    std::string summary;                  // one line, no final full stop
    std::string description;              // one paragraph
    std::vector<std::string> icon_files;  // relative to shell/
    std::string dev_server_url;           // build time only
    std::string frontend_dist;            // build time only
};

struct Configuration {
    Identity identity;
    WindowConfig window;
    ContentSecurityPolicy policy;
    PackagingConfig packaging;
    nlohmann::json service_settings;  // service name -> settings object
};

const Configuration& compiled_configuration();

// The window's icon: the PNG files of 32, 128 and 256 pixels that the
// package installs, in that order.
std::vector<std::span<const std::uint8_t>> window_icon_images();

}  // namespace vantrel::shell
