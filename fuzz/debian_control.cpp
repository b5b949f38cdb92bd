// The Debian control reader on any package bytes: it answers the control
// fields or a message and never crashes, whatever the "ar" archive, the
// control member's compression or the tar inside it hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/debian_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto control = vantrel::updates::read_debian_control({reinterpret_cast<const char*>(data), size});
    if (!control && control.error().empty()) __builtin_trap();
    return 0;
}
