/*
 * Turns outside text into a single printable line by walking it from the front, one UTF-8 sequence
 * at a time. The sequence check decides how many bytes belong together, and the escaping loop
 * copies them, or writes an escape and moves on.
 */
#include "platform/terminal_text.h"

#include <cstdio>

namespace vantrel::platform {
namespace {

// The length of the well-formed UTF-8 sequence `text` starts with (no
// overlong forms, surrogates or code points above U+10FFFF), 0 when it starts
// with none.
std::size_t utf8_sequence_length(std::string_view text) {
    // Reading past the end yields 0, which is no continuation byte, so a sequence cut short by the
    // end of the text counts as malformed.
    const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    const unsigned char lead = at(0);
    const auto continues = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xbf) {
        return at(i) >= low && at(i) <= high;
    };
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) return continues(1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        // The second byte's range excludes overlong forms after 0xe0 and surrogates after 0xed: ed
        // a0 80 would be U+D800.
        const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
        const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
        return continues(1, low, high) && continues(2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
        return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string escaped_for_terminal(std::string_view text) {
    std::string line;
    char escaped[8];
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto length = utf8_sequence_length(text.substr(i));
        // A malformed sequence loses only its first byte here, and decoding resumes at the next:
        // e2 82 41 becomes "\xe2\x82A".
        if (length == 0 || byte < 0x20 || byte == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            line += escaped;
            ++i;
        } else if (byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {  // U+0080 to U+009F
            // After the lead 0xc2 the second byte equals the code point: c2 9b is U+009B.
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            line += escaped;
            i += 2;
        } else {
            line.append(text.substr(i, length));
            i += length;
        }
    }
    return line;
}

}  // namespace vantrel::platform
