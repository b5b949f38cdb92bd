#pragma once
// What the platform knows of the application's configuration, and the small
// handle given to command handlers and set-up hooks.
//
// AppHandle is cheap to copy and safe to use on worker threads: it points at
// the Application's read-only configuration, the user's environment and its
// executor, all of which outlive every task (the executor is joined before
// they are destroyed).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/result.h"
#include "platform/url_opener.h"

namespace vantrel::platform {

class Executor;

// How the application names itself to a WebDriver session (its browserName and
// browserVersion); WebKit carries the version as three numbers.
struct AutomationIdentity {
    std::string name;
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
};

struct WindowSettings {
    std::string label;  // "main"
    std::string title;
    double width = 0;  // inner size, logical pixels
    double height = 0;
    bool resizable = true;
    bool decorated = true;
    std::string start_path;  // path on the asset origin the window opens, e.g. "/"
    // Development builds only (empty otherwise): the window opens this URL of the
    // interface's development server instead, and pages of its origin are the
    // application's own (bridge, local origin context); the web view applies
    // `dev_server_policy` to every page, as the asset origin's header does.
    std::string dev_server_url = {};
    std::string dev_server_policy = {};
    // The window's icon in each size it comes in, as PNG files (none: the desktop's default).
    std::vector<std::span<const std::uint8_t>> icon_images = {};
    // A launch for tests only (--automation): WebDriver may drive the main web
    // view, which answers its sessions under this identity. Never set otherwise.
    std::optional<AutomationIdentity> automation = std::nullopt;
};

struct ApplicationConfig {
    std::string name;        // product name
    std::string version;     // version text, as compiled in
    std::string identifier;  // reverse-domain identity
    WindowSettings window;
    nlohmann::json service_settings = nlohmann::json::object();  // service name -> settings
};

class AppHandle {
public:
    AppHandle(const ApplicationConfig& config, const Result<std::filesystem::path>& resource_folder,
              const Environment& user_environment, Executor& executor,
              DisplayLaunchContext display_launch_context = nullptr)
        : config_(&config),
          resource_folder_(&resource_folder),
          user_environment_(&user_environment),
          executor_(&executor),
          display_launch_context_(display_launch_context) {}

    const ApplicationConfig& config() const { return *config_; }
    // The executable's folder, or why it could not be found.
    const Result<std::filesystem::path>& resource_folder() const { return *resource_folder_; }
    // The environment the user started the application with, before the
    // application changed its own for the web view: what programs it starts get.
    const Environment& user_environment() const { return *user_environment_; }
    // Shared background runtime; results go back with post_to_ui or a Reply.
    Executor& executor() const { return *executor_; }
    // The display's launch contexts for programs started for the user; null
    // without a window layer.
    DisplayLaunchContext display_launch_context() const { return display_launch_context_; }

private:
    const ApplicationConfig* config_;
    const Result<std::filesystem::path>* resource_folder_;
    const Environment* user_environment_;
    Executor* executor_;
    DisplayLaunchContext display_launch_context_;
};

}  // namespace vantrel::platform
