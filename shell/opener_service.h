#pragma once
// The URL-opener service ("opener"): hands URLs to the system's default
// handler (or a named program) within its scope, reveals files in the file
// manager, and intercepts link clicks that leave the page.
//
// Link interception, run in every asset-origin page before its own scripts: a
// primary-button click without Meta or Alt, not already handled by the page,
// on the nearest anchor of the click's path that has an address and either
// targets "_blank" or is made with Ctrl or Shift, is taken out of the window
// when the link's scheme is http:, https:, mailto: or tel:. Its default action
// is cancelled and the URL goes to "plugin:opener|open_url".
#include <string_view>

#include "platform/commands.h"
#include "shell/permissions.h"

namespace vantrel::shell {

extern const std::string_view link_interception_script;

// `permissions` must outlive the service (the compiled table does).
platform::Service opener_service(const PagePermissions& permissions);

}  // namespace vantrel::shell
