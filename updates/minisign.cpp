/*
 * Decodes minisign public keys and signatures from base64 and checks them against a release's
 * bytes with libsodium. The input carries two layers of base64: verify_release_signature decodes
 * the configured key and the release's signature into texts of several lines, and the two readers
 * then decode single lines of those texts. The readers check lengths and prefixes before they copy
 * bytes into fixed arrays, and verify_signature works on these arrays alone. A failure at any step
 * ends the check with that step's message, and the one thing kept between calls is whether
 * libsodium could be initialised.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vantrel::updates {

namespace {

constexpr std::string_view trusted_comment_prefix = "trusted comment: ";
constexpr std::string_view untrusted_comment_prefix = "untrusted comment: ";

bool initialise_sodium() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. The static keeps the first call's answer for the whole process, a failure
    // included.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The text's lines, each without its line break ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the text, which must outlive them. A final line break adds no empty
    // line: "a\r\nb\n" gives "a" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// N comes from the target and the source's length is not looked at, so the caller must already
// know that the source holds at least N bytes.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& target, std::string_view source) {
    std::memcpy(target.data(), source.data(), N);
}

}  // namespace

platform::Result<std::string> decode_base64(std::string_view text) {
    if (!initialise_sodium()) return platform::fail("the cryptography library could not be initialised");
    // libsodium reads a byte with the high bit set as a base64 digit; such a
    // byte is never one.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return platform::fail("invalid base64");
    }
    // Four characters give three bytes, and the three extra bytes cover an incomplete group: 56
    // characters get room for 45 bytes, of which a key line fills 42.
    std::string decoded(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot read and still
    // reports success. Comparing end with the end of the text is what refuses anything left over.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(), text.size(),
                          " \t\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return platform::fail("invalid base64");
    }
    decoded.resize(length);
    return decoded;
}

platform::Result<PublicKey> read_public_key(std::string_view key_text) {
    const auto lines = lines_of(key_text);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_comment_prefix)) {
        return platform::fail("invalid public key: expected an untrusted comment line and a key line");
    }
    auto decoded = decode_base64(lines[1]);
    if (!decoded) return platform::fail("invalid public key: the key line is not valid base64");
    const std::string& bytes = *decoded;
    // The exact length, 2 + 8 + 32, makes the fixed offsets below valid.
    if (bytes.size() != 42 || bytes.compare(0, 2, "Ed") != 0) {
        return platform::fail("invalid public key: unsupported key format");
    }
    PublicKey key;
    copy_bytes(key.key_id, std::string_view(bytes).substr(2, 8));
    copy_bytes(key.key, std::string_view(bytes).substr(10, 32));
    return key;
}

platform::Result<Signature> read_signature(std::string_view signature_text) {
    const auto lines = lines_of(signature_text);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_comment_prefix) ||
        !lines[2].starts_with(trusted_comment_prefix)) {
        return platform::fail(
            "invalid signature: expected an untrusted comment, a signature, a trusted comment and a global signature");
    }
    auto decoded = decode_base64(lines[1]);
    if (!decoded) return platform::fail("invalid signature: the signature line is not valid base64");
    const std::string& bytes = *decoded;
    // The length, 2 + 8 + 64, is settled before the algorithm is read, because the offsets below
    // rely on it.
    if (bytes.size() != 74) return platform::fail("invalid signature: unsupported signature format");
    Signature signature;
    if (bytes.compare(0, 2, "ED") == 0) {
        signature.algorithm = SignatureAlgorithm::prehashed;
    } else if (bytes.compare(0, 2, "Ed") == 0) {
        signature.algorithm = SignatureAlgorithm::legacy;
    } else {
        return platform::fail("invalid signature: unsupported signature algorithm");
    }
    copy_bytes(signature.key_id, std::string_view(bytes).substr(2, 8));
    copy_bytes(signature.signature, std::string_view(bytes).substr(10, 64));
    // The prefix is dropped because the global signature covers only the text after it, and
    // verify_signature appends this string unchanged.
    signature.trusted_comment = std::string(lines[2].substr(trusted_comment_prefix.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return platform::fail("invalid signature: the global signature is malformed");
    copy_bytes(signature.global_signature, *global);
    return signature;
}

platform::Status verify_signature(const PublicKey& key, const Signature& signature, std::string_view data,
                                  std::stop_token stop) {
    if (!initialise_sodium()) return platform::fail("the cryptography library could not be initialised");
    // Comparing the ids first gives a wrong key its own message instead of a mismatch. The id
    // proves nothing by itself: the checks below use the key.
    if (key.key_id != signature.key_id) {
        return platform::fail("the signature was made with a different key than the configured public key");
    }
    if (stop.stop_requested()) return platform::fail(verification_abandoned_message);
    int verified = -1;
    if (signature.algorithm == SignatureAlgorithm::prehashed) {
        constexpr std::size_t piece = 4 * 1024 * 1024;
        crypto_generichash_state state;
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        // No hash key, and a digest of 64 bytes; the final call must be given the same size as
        // this one.
        crypto_generichash_init(&state, nullptr, 0, digest.size());
        // 10 MiB are hashed as pieces of 4, 4 and 2 MiB. Taking the minimum keeps the last step
        // inside the data, and empty data skips the loop and gets the digest of no bytes.
        for (std::string_view rest = data; !rest.empty(); rest.remove_prefix(std::min(piece, rest.size()))) {
            if (stop.stop_requested()) return platform::fail(verification_abandoned_message);
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(rest.data()),
                                      std::min(piece, rest.size()));
        }
        crypto_generichash_final(&state, digest.data(), digest.size());
        verified =
            crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        verified =
            crypto_sign_verify_detached(signature.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                        data.size(), key.key.data());
    }
    if (verified != 0) return platform::fail("the signature does not match the downloaded file");

    // The file's signature does not cover the trusted comment, so without this second check a
    // changed comment would pass. The message is the 64 raw signature bytes followed directly by
    // the comment.
    std::string global_message(signature.signature.begin(), signature.signature.end());
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0) {
        return platform::fail("the signature's trusted comment does not match its global signature");
    }
    return {};
}

platform::Status verify_release_signature(std::string_view public_key_base64, std::string_view signature_base64,
                                          std::string_view data, std::stop_token stop) {
    // The key is read before the signature, so a wrongly configured key is reported whatever the
    // release contains.
    auto key_text = decode_base64(public_key_base64);
    if (!key_text) return platform::fail("the configured public key is not valid base64");
    auto key = read_public_key(*key_text);
    if (!key) return platform::fail(key.error());
    auto signature_text = decode_base64(signature_base64);
    if (!signature_text) {
        return platform::fail(
            "The signature is not valid base64: it must be the base64 encoding of the whole text of the release's "
            "minisign signature file");
    }
    auto signature = read_signature(*signature_text);
    if (!signature) return platform::fail(signature.error());
    return verify_signature(*key, *signature, data, stop);
}

}  // namespace vantrel::updates
