#pragma once
// Text from outside (a server's answer, another program's error stream) made
// safe for one line of the user's terminal.
#include <string>
#include <string_view>

namespace vantrel::platform {

// `text` with its control characters (C0, DEL and the C1 controls U+0080 to
// U+009F) and every byte that is not UTF-8 (a raw 0x9B is a terminal's CSI)
// written as escapes ("\x1b", "\u009b"), so that it stays one line and cannot
// forge another or drive the terminal.
std::string escaped_for_terminal(std::string_view text);

}  // namespace vantrel::platform
