#pragma once
// Starting the engine from the application's resources.
//
// <resources>/desktop-runtime/node <resources>/desktop-runtime/engine/dist/index.js
//     --release-version <app version>
// with the standard streams on the null device and the environment given (the
// user's, not the one this application has changed for itself). The engine
// lives on its own: nothing waits for it or stops it; only one started for a
// launch for tests (EngineLifetime::ends_with_application) ends with the
// application, however the application ends.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"

namespace vantrel::engine {

struct EngineCommand {
    std::filesystem::path runtime;
    std::vector<std::string> arguments;
};

enum class EngineLifetime { outlives_application, ends_with_application };

// The runtime and its arguments for a resource folder and an application version.
EngineCommand engine_command(const std::filesystem::path& resource_folder, std::string_view version);

// Starts the engine and returns its process as soon as it exists. Failures:
// "Could not find Desktop resources: <why>" when the resource folder is
// unknown, "Vantrel Engine did not start: <system's description>" when the
// process cannot be created.
platform::Result<platform::StartedProcess> launch_engine(
    const platform::Result<std::filesystem::path>& resource_folder, std::string_view version,
    const platform::Environment& environment, EngineLifetime lifetime = EngineLifetime::outlives_application);

}  // namespace vantrel::engine
