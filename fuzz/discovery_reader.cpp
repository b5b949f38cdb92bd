// The discovery reader on any bytes: it answers a record or a message, never
// crashes, and a record it answers holds only valid UTF-8 texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <glib.h>

#include "engine/discovery.h"

namespace {

// g_utf8_validate refuses a NUL, which JSON's \u0000 makes a legal character,
// so each run between NULs is validated on its own.
bool is_utf8(std::string_view text) {
    while (true) {
        auto nul = text.find('\0');
        auto run = text.substr(0, nul);
        if (!g_utf8_validate(run.data(), static_cast<gssize>(run.size()), nullptr)) return false;
        if (nul == std::string_view::npos) return true;
        text.remove_prefix(nul + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto record = vantrel::engine::parse_discovery(bytes);
    if (!record) {
        if (!record.error().starts_with("Vantrel Engine discovery is invalid: ")) __builtin_trap();
        return 0;
    }
    for (const auto* text : {&record->address, &record->build_type, &record->token}) {
        if (!is_utf8(*text)) __builtin_trap();
    }
    return 0;
}
