/*
 * Reads the command line into launch options in one pass, and builds the texts main prints for
 * --version and --help.
 */
#include "shell/launch_options.h"

#include <string_view>

namespace vantrel::shell {

LaunchOptions read_launch_options(int argc, const char* const* argv) {
    LaunchOptions options;
    for (int index = 1; index < argc; ++index) {
        // A string_view must not be built from a null pointer.
        if (argv[index] == nullptr) continue;
        const std::string_view argument = argv[index];
        if (argument == "--automation") options.automation = true;
        // The first request wins: --version --help stays version. --automation is tested before
        // this line, so it still counts after either of them.
        if (options.request != LaunchRequest::window) continue;
        if (argument == "--version") options.request = LaunchRequest::version;
        if (argument == "--help") options.request = LaunchRequest::help;
    }
    return options;
}

std::string version_text(const Identity& identity) {
    // An empty source_commit drops the whole parenthesis, leaving name, space, version and
    // newline.
    return identity.product_name + " " + identity.version +
           (identity.source_commit.empty() ? std::string() : " (commit " + identity.source_commit + ")") + "\n";
}

std::string help_text(const Identity& identity) {
    return "Usage: vantrel-desktop [--version | --help]\n"
           "Opens the " +
           identity.product_name +
           " window, which connects to the local engine and keeps the application up to date.\n"
           "  --version  print the version and the commit it was built from, then end\n"
           "  --help     print this text, then end\n"
           "Other arguments are ignored.\n";
}

}  // namespace vantrel::shell
