/*
 * Builds the program's single configuration record from literals and from the deployment constants
 * for release version, commit, update host and update key. The first call fills it and later calls
 * return the same object, so main, which reads the identity for its --version and --help texts,
 * sees what other callers see.
 */
#include "shell/configuration.h"

#include <string>

#include "shell/deployment.h"

namespace vantrel::shell {

namespace {

// The version of builds that are not releases; a release build sets
// VANTREL_VERSION (./scripts/release publish does).
constexpr std::string_view development_version = "0.1.0-build.7+569be990e358";

}  // namespace

// The version is chosen here but not parsed: with an empty release_version it is
// 0.1.0-build.7+569be990e358, with 1.2.0 it is 1.2.0.
const Configuration& compiled_configuration() {
    // A function-local static is initialised once, even when several threads make the first call
    // together. The policy names no script-src, so default-src governs scripts until add_sources
    // creates that directive. Nested name and value pairs in service_settings become JSON objects;
    // json::array keeps endpoints a list though it holds one address.
    static const Configuration configuration{
        .identity =
            {
                .product_name = "Vantrel Test",
                .version = std::string(deployment::release_version.empty() ? development_version
                                                                           : deployment::release_version),
                .identifier = "com.vantreltest.desktop",
                .source_commit = std::string(deployment::source_commit),
            },
        .window =
            {
                .label = "main",
                .page = "index.html",
                .title = "Vantrel Test",
                .width = 800.0,
                .height = 600.0,
                .resizable = true,
                .decorations = true,
            },
        // The bridge travels over the web view's own message channel and no
        // local-file protocol is enabled: the two *.localhost origins keep the
        // policy's places for them but nothing answers there.
        .policy =
            {
                {"default-src", {"'self'"}},
                {"connect-src", {"'self'", "ipc:", "http://host.localhost", "http://127.0.0.1:*"}},
                {"img-src", {"'self'", "asset:", "http://file.localhost"}},
                {"style-src", {"'self'", "'unsafe-inline'"}},
            },
        .packaging =
            {
                .summary = "Build and run robust tests against the code on your developer machine",
                .description = "The desktop application of Vantrel Test. It opens one window on the Vantrel Test "
                               "interface and connects it to the local Vantrel Engine, which it starts when none "
                               "is running. It signs you in to your Vantrel account and keeps itself up to date.",
                .icon_files = {"icons/production/32x32.png", "icons/production/128x128.png",
                               "icons/production/128x128@2x.png", "icons/production/icon.icns",
                               "icons/production/icon.ico"},
                .dev_server_url = "http://127.0.0.1:1420/",
                .frontend_dist = "../build",
            },
        .service_settings =
            {
                {"updater",
                 {
                     {"endpoints", nlohmann::json::array(
                                       {"https://" + std::string(deployment::update_host) + "/desktop/latest.json"})},
                     {"pubkey", std::string(deployment::update_public_key)},
                 }},
            },
    };
    // The reference stays valid until static objects are destroyed at exit, so callers may keep
    // references into the record.
    return configuration;
}

}  // namespace vantrel::shell
