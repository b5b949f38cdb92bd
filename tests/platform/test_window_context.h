#pragma once
// A minimal application context for window tests of the platform layer: a
// small window whose asset origin answers every path with the same page.
#include <string>

#include "platform/application.h"

namespace vantrel::platform {

ApplicationContext test_window_context(std::string page_html);

}  // namespace vantrel::platform
