/*
 * Scans the arguments after the program's name for an exact match; null entries are skipped and
 * repeats change nothing.
 */
#include "shell/launch_options.h"

#include <string_view>

namespace vantrel::shell {

LaunchOptions read_launch_options(int argc, const char* const* argv) {
    LaunchOptions options;
    for (int index = 1; index < argc; ++index) {
        if (argv[index] != nullptr && std::string_view(argv[index]) == "--automation") options.automation = true;
    }
    return options;
}

}  // namespace vantrel::shell
