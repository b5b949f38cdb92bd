#pragma once
// The Windows installer hand-off as pure functions: the program and the one
// parameter text given to the shell's "open" for an installer executable or an
// MSI package, by install mode. (Windows builds run them; tests check them anywhere.)
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/settings.h"

namespace vantrel::updates {

struct InstallerLaunch {
    std::string program;
    std::vector<std::string> arguments;
    std::string parameters;  // the arguments joined with single spaces
};

// Windows command-line quoting (as CommandLineToArgvW reads it back): an
// argument that is empty or holds a space, a tab, a "/" or a double quote is
// put in double quotes, with backslashes doubled before a quote or the end.
std::string quote_windows_argument(std::string_view argument);

// A value inside a double-quoted MSI property: each double quote doubled.
std::string escape_msi_property_value(std::string_view value);

// The installer executable itself: the mode's switches ("/P" "/R" passive,
// "/S" "/R" quiet, none basicUi), "/UPDATE", "/ARGS", the application's own
// arguments each quoted, then the extra installer arguments.
InstallerLaunch executable_installer_launch(std::string_view installer_path, InstallMode mode,
                                            const std::vector<std::string>& application_arguments,
                                            const std::vector<std::string>& installer_arguments);

// msiexec.exe from %SYSTEMROOT%\System32 (plain "msiexec.exe" without it):
// "/i", the package path (quoted when needed), the mode switch ("/passive",
// "/quiet", "/qb+"), "/promptrestart", the extra installer arguments,
// "AUTOLAUNCHAPP=True" and LAUNCHAPPARGS="<the application's arguments>".
InstallerLaunch msi_installer_launch(std::string_view package_path, InstallMode mode,
                                     const std::vector<std::string>& application_arguments,
                                     const std::vector<std::string>& installer_arguments,
                                     const std::optional<std::string>& system_root);

}  // namespace vantrel::updates
