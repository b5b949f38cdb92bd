/*
 * Builds the command for the bundled engine and starts it, handing back the process or a message
 * saying which step failed. launch_engine takes the paths from engine_command, and the lifetime
 * picks which platform call creates the process.
 */
#include "engine/launcher.h"

#include "platform/process.h"

namespace vantrel::engine {

EngineCommand engine_command(const std::filesystem::path& resource_folder, std::string_view version) {
    auto runtime_folder = resource_folder / "desktop-runtime";
    auto script = runtime_folder / "engine" / "dist" / "index.js";
    // The version is copied into a string, so the command does not depend on the caller's view.
    // For "/opt/app" the runtime is "/opt/app/desktop-runtime/node".
    return {runtime_folder / "node", {script.string(), "--release-version", std::string(version)}};
}

platform::Result<platform::StartedProcess> launch_engine(const platform::Result<std::filesystem::path>& resource_folder,
                                                         std::string_view version,
                                                         const platform::Environment& environment,
                                                         EngineLifetime lifetime) {
    // Checked first, because the folder is dereferenced on the next line.
    if (!resource_folder) return platform::fail("Could not find Desktop resources: " + resource_folder.error());
    auto command = engine_command(*resource_folder, version);
    auto started = lifetime == EngineLifetime::ends_with_application
                       ? platform::start_process_ending_with_ours(command.runtime, command.arguments, environment)
                       : platform::start_detached_process(command.runtime, command.arguments, environment);
    if (!started) return platform::fail("Vantrel Engine did not start: " + started.error());
    return started;
}

}  // namespace vantrel::engine
