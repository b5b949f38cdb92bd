// The discovery reader on any bytes: it answers a record or a message, never
// crashes, and a record it answers holds only valid UTF-8 texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <glib.h>

#include "engine/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto record = vantrel::engine::parse_discovery(bytes);
    if (!record) {
        if (!record.error().starts_with("Vantrel Engine discovery is invalid: ")) __builtin_trap();
        return 0;
    }
    for (const auto* text : {&record->address, &record->build_type, &record->token}) {
        if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) __builtin_trap();
    }
    return 0;
}
