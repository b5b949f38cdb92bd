// The update manifest reader on any bytes: it answers a release or a message,
// never crashes and lets no exception out. A release it answers has a version
// and a date it would read again, and names an artefact or fails to choose one
// with its message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updates/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantrel::updates;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto release = read_release(bytes);
    if (!release) {
        if (release.error().empty()) __builtin_trap();
        return 0;
    }
    auto reread = vantrel::versions::SemanticVersion::parse(release->version.to_string());
    if (!reread || *reread != release->version) __builtin_trap();
    if (release->pub_date && !check_rfc3339(*release->pub_date).ok()) __builtin_trap();
    if (release->platforms.has_value() == release->artefact.has_value()) __builtin_trap();

    static const std::vector<std::string> keys = {"linux-x86_64-deb", "linux-x86_64"};
    auto chosen = choose_artefact(*release, keys);
    if (!chosen) {
        if (!release->platforms || !chosen.error().starts_with("None of the fallback platforms")) __builtin_trap();
        return 0;
    }
    if (chosen->url.find("://") == std::string::npos) __builtin_trap();
    return 0;
}
