#pragma once
// minisign public keys and signatures, read from their text, and the check of
// a signature over a file's bytes (libsodium's Ed25519 and BLAKE2b).
//
// Public key text: an untrusted comment line, then base64 of "Ed", the 8-byte
// key id and the 32-byte key. Signature text: an untrusted comment line,
// base64 of the algorithm ("ED": the file's BLAKE2b-512 hash is signed; "Ed":
// the legacy form, the file itself is signed), the key id and the 64-byte
// signature; a "trusted comment: " line; base64 of the global signature over
// the signature bytes followed by the trusted comment.
#include <array>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantrel::updates {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { prehashed, legacy };

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 (with padding; line breaks and spaces are skipped). Any
// other character, a byte of 0x80 or above included, makes the text invalid.
platform::Result<std::string> decode_base64(std::string_view text);

platform::Result<PublicKey> read_public_key(std::string_view key_text);
platform::Result<Signature> read_signature(std::string_view signature_text);

// Succeeds only when `signature` was made by `key` over exactly `data`, and its
// trusted comment by the same key. A release may be hundreds of megabytes:
// the current algorithm hashes it in pieces and gives up between two of them
// once `stop` is requested; the legacy one signs the whole file in a single
// Ed25519 pass (about a second for the largest release), checked before it.
platform::Status verify_signature(const PublicKey& key, const Signature& signature, std::string_view data,
                                  std::stop_token stop = {});

// The whole check from the configured base64 key and the release's base64
// signature: decodes, reads and verifies, with the failure of the first step that fails.
platform::Status verify_release_signature(std::string_view public_key_base64, std::string_view signature_base64,
                                          std::string_view data, std::stop_token stop = {});

inline constexpr const char* verification_abandoned_message =
    "the verification was abandoned because the application is closing";

}  // namespace vantrel::updates
