/*
 * Finds the engine's discovery file, reads it under a size cap and turns its text into an
 * EngineConnection, or into an error message that says what failed. read_discovery_file builds the
 * path, opens the file, checks and reads it through one descriptor, then hands the bytes to
 * parse_discovery, which runs a fresh RecordReader over them. The reader is a recursive descent
 * parser around one shared cursor, pos_: each step returns true with the cursor past what it read,
 * or false after recording a fault. Callers pass a false straight up, so the first fault is the
 * one reported, with its line and column.
 */
#include "engine/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "platform/known_folders.h"

namespace vantrel::engine {

namespace {

using platform::fail;
using platform::Result;

// Bounds the recursion of skip_value, so a deeply nested value ends in a fault instead of
// exhausting the stack. The value of an unknown member counts as depth 1, so 256 nested arrays
// pass when the innermost is empty, while any element inside that innermost one is at depth 257
// and fails.
constexpr int max_nesting = 256;

// A strict, position-aware JSON reader for the one record the file holds.
// The first fault stops the reading and is kept with its byte offset.
class RecordReader {
public:
    // Only a view is kept, so the text must outlive the reader. The cursor is not reset between
    // reads, so a reader serves for one read.
    explicit RecordReader(std::string_view text) : text_(text) {}

    Result<EngineConnection> read() {
        EngineConnection record;
        if (!read_record(record))
            return fail("Vantrel Engine discovery is invalid: " + fault_ + " " + where(fault_offset_));
        return record;
    }

private:
    static constexpr std::array<std::string_view, 3> member_names = {"address", "buildType", "token"};

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Always returns false, so a parsing step can record its fault and stop in one return
    // statement. Messages are built from fixed words and the known member names and never quote a
    // value, which keeps the token out of them.
    bool fault(std::string message, std::size_t offset) {
        fault_ = std::move(message);
        fault_offset_ = offset;
        return false;
    }
    bool fault_here(std::string message) { return fault(std::move(message), pos_); }
    // Words the fault by whether the text ran out or held something else, so a truncated file can
    // be told from a malformed one.
    bool unexpected(std::string_view expected) {
        if (at_end()) return fault_here("the file ends where " + std::string(expected) + " was expected");
        return fault_here("expected " + std::string(expected));
    }

    // Line and column (both from 1, columns in bytes) of a byte offset.
    std::string where(std::size_t offset) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return "at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
    }

    void skip_white_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    bool consume(char c) {
        if (at_end() || peek() != c) return false;
        ++pos_;
        return true;
    }

    bool read_record(EngineConnection& record) {
        // Tested before white space is skipped, as the mark could otherwise only be reported as a
        // missing object.
        if (text_.starts_with("\xEF\xBB\xBF")) return fault_here("the file starts with a byte-order mark");
        skip_white_space();
        if (at_end() || peek() != '{') return unexpected("a JSON object");

        // The order must match member_names: one index selects the name, its target field and its
        // seen flag.
        std::array<std::string*, 3> fields = {&record.address, &record.build_type, &record.token};
        std::array<bool, 3> seen = {false, false, false};
        bool members_read = read_object([&](const std::string& name, std::size_t name_offset) {
            std::optional<std::size_t> field;
            for (std::size_t i = 0; i < member_names.size(); ++i) {
                // The name has already been decoded, so one spelled with escapes matches as well.
                // The comparison is exact, including case.
                if (name == member_names[i]) field = i;
            }
            // Unknown members are accepted, even repeated, but their values must still be valid
            // JSON.
            if (!field) return skip_value(1);
            if (seen[*field]) return fault("member `" + name + "` appears more than once", name_offset);
            seen[*field] = true;
            if (at_end()) return unexpected("a string");
            if (peek() != '"') return fault_here("member `" + name + "` must be a string");
            return read_string(fields[*field]);
        });
        if (!members_read) return false;
        for (std::size_t i = 0; i < member_names.size(); ++i) {
            // read_object has just consumed the closing brace, so pos_ - 1 points at it, the place
            // where the member is known to be missing.
            if (!seen[i]) return fault("member `" + std::string(member_names[i]) + "` is missing", pos_ - 1);
        }
        skip_white_space();
        if (!at_end()) return fault_here("unexpected text after the record");
        return true;
    }

    // An object at pos_ (which is '{'). `read_member(name, name_offset)` is
    // called with pos_ at each member's value and must read past it.
    template <typename ReadMember>
    bool read_object(ReadMember read_member) {
        ++pos_;
        skip_white_space();
        if (consume('}')) return true;
        while (true) {
            skip_white_space();
            std::size_t name_offset = pos_;
            std::string name;
            // After a comma the loop comes back here and demands a name, so a trailing comma
            // before the closing brace is a fault.
            if (at_end() || peek() != '"') return unexpected("a member name");
            if (!read_string(&name)) return false;
            skip_white_space();
            if (!consume(':')) return unexpected("':'");
            skip_white_space();
            if (!read_member(name, name_offset)) return false;
            skip_white_space();
            if (consume(',')) continue;
            if (consume('}')) return true;
            return unexpected("',' or '}'");
        }
    }

    // Any JSON value, checked and dropped.
    bool skip_value(int depth) {
        if (depth > max_nesting) return fault_here("values are nested too deeply");
        if (at_end()) return unexpected("a value");
        switch (peek()) {
            case '"': return read_string(nullptr);
            case '{': return read_object([&](const std::string&, std::size_t) { return skip_value(depth + 1); });
            case '[': return skip_array(depth);
            case 't': return read_literal("true");
            case 'f': return read_literal("false");
            case 'n': return read_literal("null");
            // Any other character lands here too, and read_number reports it as a missing value.
            default: return read_number();
        }
    }

    bool skip_array(int depth) {
        ++pos_;
        skip_white_space();
        if (consume(']')) return true;
        while (true) {
            skip_white_space();
            if (!skip_value(depth + 1)) return false;
            skip_white_space();
            if (consume(',')) continue;
            if (consume(']')) return true;
            return unexpected("',' or ']'");
        }
    }

    bool read_literal(std::string_view word) {
        // Only the word itself is compared. In truex the literal passes and the caller then faults
        // on the x, where it wants a comma or a closing bracket.
        if (text_.substr(pos_, word.size()) != word) return unexpected("a value");
        pos_ += word.size();
        return true;
    }

    bool read_digits() {
        std::size_t start = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }

    bool read_number() {
        consume('-');
        if (at_end() || peek() < '0' || peek() > '9') return unexpected("a value");
        // A leading zero ends the integer part, so 01 stops after the 0 and the caller faults on
        // the 1.
        if (!consume('0')) read_digits();
        if (consume('.') && !read_digits()) return unexpected("a digit");
        if (consume('e') || consume('E')) {
            // Takes at most one sign, either plus or minus.
            if (!consume('+')) consume('-');
            if (!read_digits()) return unexpected("a digit");
        }
        return true;
    }

    // Expects a code point that is no lone surrogate, which read_escape has ruled out. For
    // example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
    static void append_utf8(std::string& out, std::uint32_t code_point) {
        if (code_point < 0x80) {
            out += static_cast<char>(code_point);
        } else if (code_point < 0x800) {
            out += static_cast<char>(0xC0 | (code_point >> 6));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            out += static_cast<char>(0xE0 | (code_point >> 12));
            out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code_point >> 18));
            out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        }
    }

    std::optional<std::uint32_t> read_hex4() {
        // pos_ never passes the end of the text, so the subtraction cannot wrap. On failure the
        // cursor stays put and no fault is recorded; the caller words it.
        if (text_.size() - pos_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_ + i];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= c - '0';
            else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
            else return std::nullopt;
        }
        pos_ += 4;
        return value;
    }

    // Length of the well-formed UTF-8 sequence at pos_, 0 when there is none.
    std::size_t utf8_length() const {
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
        unsigned char lead = byte(0);
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // A lead below 0xC2 is a stray continuation byte or starts an overlong two-byte form. The
        // length test comes before any later byte is read, so a sequence cut off by the end of the
        // text gives 0.
        if (lead < 0xC2 || lead > 0xF4 || text_.size() - pos_ < length) return 0;
        for (std::size_t i = 1; i < length; ++i) {
            if ((byte(i) & 0xC0) != 0x80) return 0;
        }
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogate
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // beyond U+10FFFF
        return length;
    }

    // A string at pos_ (which is '"'), decoded into *out when out is given.
    bool read_string(std::string* out) {
        ++pos_;
        while (true) {
            if (at_end()) return unexpected("the end of a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw control characters, line breaks included, must be written as escapes in JSON.
            if (c < 0x20) return fault_here("control character in a string");
            if (c == '\\') {
                if (!read_escape(out)) return false;
                continue;
            }
            std::size_t length = c < 0x80 ? 1 : utf8_length();
            if (length == 0) return fault_here("a string is not valid UTF-8");
            if (out) out->append(text_.substr(pos_, length));
            pos_ += length;
        }
    }

    bool read_escape(std::string* out) {
        std::size_t escape_offset = pos_;
        ++pos_;
        if (at_end()) return unexpected("an escape");
        char kind = peek();
        ++pos_;
        char plain = 0;
        switch (kind) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fault("invalid escape in a string", escape_offset);
        }
        if (plain) {
            if (out) *out += plain;
            return true;
        }
        auto unit = read_hex4();
        if (!unit) return fault("invalid \\u escape in a string", escape_offset);
        std::uint32_t code_point = *unit;
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return fault("lone surrogate in a string", escape_offset);
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            std::optional<std::uint32_t> low;
            if (text_.substr(pos_, 2) == "\\u") {
                pos_ += 2;
                low = read_hex4();
            }
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return fault("lone surrogate in a string", escape_offset);
            // Each half carries ten bits. D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out) append_utf8(*out, code_point);
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string fault_;
    std::size_t fault_offset_ = 0;
};

}  // namespace

Result<EngineConnection> parse_discovery(std::string_view bytes) { return RecordReader(bytes).read(); }

std::filesystem::path discovery_file_path(const Result<std::filesystem::path>& app_data_folder) {
    // Without a data folder the path falls back to one relative to the current directory, so the
    // folder's own error is not reported.
    std::filesystem::path base = app_data_folder ? *app_data_folder : std::filesystem::path(".");
    return base / "Vantrel" / "engine.json";
}

Result<EngineConnection> read_discovery_file() {
    auto file = discovery_file_path(platform::local_app_data_folder());
    auto failure = [&](std::string why) { return fail("Could not read " + file.string() + ": " + why); };
    auto system_failure = [&](int error) { return failure(std::generic_category().message(error)); };
    // O_NONBLOCK: a FIFO in the file's place would otherwise hold the open
    // until some process writes to it.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return system_failure(errno);
    struct stat status{};
    // errno is saved at once because the close below may overwrite it. Checking the descriptor
    // rather than the path ensures that the file tested is the file read.
    int stat_error = ::fstat(fd, &status) == 0 ? 0 : errno;
    if (stat_error != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        if (stat_error != 0) return system_failure(stat_error);
        // A directory can be opened read-only, so it is caught here and given the system's usual
        // message.
        if (S_ISDIR(status.st_mode)) return system_failure(EISDIR);
        return failure("not a regular file");
    }
    // One byte beyond the limit tells a file that is too large, whatever its size says.
    std::string bytes;
    std::array<char, 8192> buffer;
    while (bytes.size() <= discovery_size_limit) {
        // The loop condition keeps this at 1 or more, so a count of 0 can only mean the end of the
        // file.
        std::size_t wanted = std::min(buffer.size(), discovery_size_limit + 1 - bytes.size());
        ssize_t count = ::read(fd, buffer.data(), wanted);
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            int error = errno;
            ::close(fd);
            return system_failure(error);
        }
        if (count == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (bytes.size() > discovery_size_limit) {
        return fail("Vantrel Engine discovery is invalid: the file is larger than " +
                    std::to_string(discovery_size_limit) + " bytes");
    }
    return parse_discovery(bytes);
}

}  // namespace vantrel::engine
