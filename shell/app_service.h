#pragma once
// The application service's plain queries ("app"): the product's name,
// version and identifier as configured. Its other granted commands are not
// provided by this host, and the bridge answers them so.
#include "platform/commands.h"

namespace vantrel::shell {

platform::Service app_service();

}  // namespace vantrel::shell
