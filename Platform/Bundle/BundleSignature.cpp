/*
 * Turns a bundle error into a line of text and a hex public key into its 32 bytes, both without
 * touching the file system.
 */
#include "Platform/Bundle/BundleSignature.h"

#include <cstring>

namespace duvela::platform {

std::string BundleError::description() const {
    switch (kind) {
        case Kind::noSigner:
            return "this build has no signer";
        case Kind::noManifest:
            return "no signed manifest";
        case Kind::badSignature:
            return "the manifest's signature does not verify";
        case Kind::contentMismatch:
            return "the files differ from the manifest: " + detail;
        case Kind::unsupportedItem:
            return "not a regular file: " + detail;
        case Kind::badKey:
            return "not an Ed25519 private key";
        case Kind::system:
            return std::strerror(code) + (detail.empty() ? "" : ": " + detail);
    }
    // Reached only when `kind` holds a value outside the enumeration, since each named case
    // returns.
    return "bundle error";
}

std::optional<BundlePublicKey> parseBundleKey(std::string_view hex) {
    // Two digits for each of the 32 bytes; with the length fixed here, the indexes 2 * i and 2 * i
    // + 1 stay inside the text.
    if (hex.size() != 64) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    BundlePublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = digit(hex[2 * i]);
        const int low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

}  // namespace duvela::platform
