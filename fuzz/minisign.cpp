// minisign key and signature text on any bytes: each reader answers a value
// or a message and never crashes. A signature the input holds is checked with
// a fixed key made by minisign, and the fixed key's real signatures are checked
// over the input's bytes: only the bytes they were made for ever verify.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "updates/minisign.h"

namespace {

using namespace vantrel::updates;

constexpr std::string_view key_text =
    "untrusted comment: minisign public key 1ACDDA1AE7F8472A\n"
    "RWQqR/jnGtrNGguvEZ+2iijxPB3ZYJgYHlND80cxBubPRAp+BWQi9euZ\n";
constexpr std::string_view signed_data = "vantrel fuzz release\n";
// `minisign -S` (prehashed) and `minisign -S -l` (legacy) of signed_data.
constexpr std::string_view signature_texts[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUQqR/jnGtrNGiQVSmSjWlHss8RoJrvp02XCRtGSkBLphdj4867FvHRrzfL8TtTc9oxnjnaEhtt+lBW8eDEFjxYmUuVjdXCyLQQ=\n"
    "trusted comment: fuzz\n"
    "hl9O1NaxLqo89GXnQAoY9aIOfd9b+5nl5bcVdDy7pZjbmC9+PZyS3PY0At/bDvjCj/5MuhQggC1Cp81jdC8/BA==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWQqR/jnGtrNGki/Lz3OIJ73/F261LBG6IZrLsY4VwlB8KitrQ8lA8ikykUk91UZFT+ibdI7LQ5COADiayKA2Uoc1/RWHccoRgM=\n"
    "trusted comment: legacy\n"
    "srIYE5/6d31j1NFxnEcQuKec6cMbDAmWJ8y52e0gZ7BD/c13fGnTlYutbLjuXNzeOsd6zOgGWlOmq5D4kVGWBw==\n",
};

template <typename T>
T must(vantrel::platform::Result<T> result) {
    if (!result) __builtin_trap();
    return std::move(result).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const PublicKey key = must(read_public_key(key_text));
    static const Signature known[] = {must(read_signature(signature_texts[0])),
                                      must(read_signature(signature_texts[1]))};

    (void)decode_base64(input);
    (void)read_public_key(input);
    if (auto signature = read_signature(input)) {
        if (verify_signature(key, *signature, signed_data).ok()) {
            // Without the secret key, only a signature minisign made verifies.
            bool made_by_minisign = false;
            for (const auto& real : known) {
                made_by_minisign |= signature->signature == real.signature &&
                                    signature->trusted_comment == real.trusted_comment &&
                                    signature->global_signature == real.global_signature;
            }
            if (!made_by_minisign) __builtin_trap();
        }
    }
    for (const auto& real : known) {
        if (verify_signature(key, real, input).ok() != (input == signed_data)) __builtin_trap();
    }
    return 0;
}
