#pragma once
// What the window layer is built from: the configuration, the page-command
// permission check and the answers of the asset origin.
#include "platform/app_handle.h"
#include "platform/asset_origin.h"
#include "platform/commands.h"

namespace vantrel::platform {

struct ApplicationContext {
    ApplicationConfig config;
    PermissionCheck permission_check;
    AssetResolver assets;
};

}  // namespace vantrel::platform
