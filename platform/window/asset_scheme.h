#pragma once
// Serves the asset origin: registers the vantrel-desktop scheme on a web context
// (secure and CORS-enabled, never local: module scripts would then fail CORS)
// and answers every request from the AssetResolver, with its headers.
#include <webkit2/webkit2.h>

#include "platform/asset_origin.h"

namespace vantrel::platform {

// `resolver` must outlive `context`'s use of the scheme.
void register_asset_scheme(WebKitWebContext* context, const AssetResolver* resolver);

}  // namespace vantrel::platform
