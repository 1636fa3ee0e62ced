#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "Platform/Net/Crypto.h"

namespace duvela::platform::crypto {

Bytes hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    Bytes out(sha256Size);
    unsigned int length = 0;
    // HMAC() with a null key pointer would use a static empty key only when the length is 0 too;
    // a valid pointer is passed regardless so empty inputs behave like any other.
    static const std::uint8_t empty = 0;
    const unsigned char* result =
        HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
             message.empty() ? &empty : message.data(), message.size(), out.data(), &length);
    if (result == nullptr || length != sha256Size) std::abort();
    return out;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) std::abort();
    return out;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace duvela::platform::crypto
