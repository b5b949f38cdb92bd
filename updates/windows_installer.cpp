/*
 * Builds the command for starting a Windows installer as plain data, without starting anything.
 * Both launch functions fill an argument list in a fixed order and then join it into `parameters`,
 * so quoting has to be finished before an argument enters the list. An MSI package needs a second
 * layer, because the application's arguments travel inside one property value.
 */
#include "updates/windows_installer.h"

namespace vantrel::updates {

namespace {

std::string join_with_spaces(const std::vector<std::string>& arguments) {
    std::string joined;
    for (const auto& argument : arguments) joined += (joined.empty() ? "" : " ") + argument;
    return joined;
}

}  // namespace

// For example, `a"b` becomes `"a\"b"`, and `C:\my dir\` becomes `"C:\my dir\\"`; `C:\dir\` needs
// no quotes and keeps its single backslashes.
std::string quote_windows_argument(std::string_view argument) {
    const bool quoted = argument.empty() || argument.find_first_of(" \t/\"") != std::string_view::npos;
    if (!quoted) return std::string(argument);
    std::string text = "\"";
    // Backslashes are held back until the next character shows whether they stand before a quote.
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows: then each is doubled.
        text.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    // A run at the end meets the closing quote, which it would otherwise escape.
    text.append(backslashes * 2, '\\');
    return text + "\"";
}

std::string escape_msi_property_value(std::string_view value) {
    std::string escaped;
    for (const char c : value) {
        escaped += c;
        if (c == '"') escaped += '"';
    }
    return escaped;
}

InstallerLaunch executable_installer_launch(std::string_view installer_path, InstallMode mode,
                                            const std::vector<std::string>& application_arguments,
                                            const std::vector<std::string>& installer_arguments) {
    InstallerLaunch launch{std::string(installer_path), {}, {}};
    if (mode == InstallMode::passive) launch.arguments = {"/P", "/R"};
    if (mode == InstallMode::quiet) launch.arguments = {"/S", "/R"};
    launch.arguments.insert(launch.arguments.end(), {"/UPDATE", "/ARGS"});
    for (const auto& argument : application_arguments) launch.arguments.push_back(quote_windows_argument(argument));
    // Installer arguments go in as they stand; the application's are the ones quoted here.
    launch.arguments.insert(launch.arguments.end(), installer_arguments.begin(), installer_arguments.end());
    launch.parameters = join_with_spaces(launch.arguments);
    return launch;
}

InstallerLaunch msi_installer_launch(std::string_view package_path, InstallMode mode,
                                     const std::vector<std::string>& application_arguments,
                                     const std::vector<std::string>& installer_arguments,
                                     const std::optional<std::string>& system_root) {
    InstallerLaunch launch;
    launch.program = system_root ? *system_root + "\\System32\\msiexec.exe" : "msiexec.exe";
    const char* mode_switch = mode == InstallMode::passive ? "/passive"
                              : mode == InstallMode::quiet ? "/quiet"
                                                           : "/qb+";
    launch.arguments = {"/i", quote_windows_argument(package_path), mode_switch, "/promptrestart"};
    launch.arguments.insert(launch.arguments.end(), installer_arguments.begin(), installer_arguments.end());
    launch.arguments.push_back("AUTOLAUNCHAPP=True");
    // Quoted twice: first for the command line, then for the property. The arguments `a b` and `c`
    // join to `"a b" c`, and the last entry becomes `LAUNCHAPPARGS="""a b"" c"`.
    std::vector<std::string> quoted;
    for (const auto& argument : application_arguments) quoted.push_back(quote_windows_argument(argument));
    launch.arguments.push_back("LAUNCHAPPARGS=\"" + escape_msi_property_value(join_with_spaces(quoted)) + "\"");
    launch.parameters = join_with_spaces(launch.arguments);
    return launch;
}

}  // namespace vantrel::updates
