#pragma once
// Building the application context from the compiled configuration, the page
// permission check and the embedded interface (start-up step 6), and answering
// asset-origin requests from the table.
#include <string_view>

#include "platform/application_context.h"
#include "platform/result.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "versions/semantic_version.h"

namespace vantrel::shell {

struct DesktopContext {
    versions::SemanticVersion version;  // the configured version, parsed once
    platform::ApplicationContext platform;
};

// Where the window's interface comes from: the embedded asset table (every
// shipped build), or, in a development build only, the interface's development
// server named in the configuration, whose pages then get what the embedded
// ones get: the bridge, the local origin context and the policy (with what the
// server needs added, see development_server_policy).
enum class InterfaceSource { embedded, development_server };

// Fails when a compiled value does not parse (the context-failure path).
platform::Result<DesktopContext> build_desktop_context(const Configuration& configuration, const AssetTable& assets,
                                                       platform::PermissionCheck permission_check,
                                                       InterfaceSource source = InterfaceSource::embedded);

platform::AssetResponse answer_asset_request(const AssetTable& assets, const ContentSecurityPolicy& policy,
                                             std::string_view request_path);

}  // namespace vantrel::shell
