// The fixed labels and identities of the secure transport. The phone uses the very same bytes:
// changing any of them breaks every pairing and every connection, so they live here and only
// here. Each is printable ASCII of a fixed length, and all are distinct (checked below).
#pragma once

#include <array>
#include <string_view>

namespace duvela::securelabels {

// Control channel (TLS over TCP).
inline constexpr std::string_view controlSharedKeyLabel = "duvela-ctl-shared";  // 17
inline constexpr std::string_view controlSharedIdentity = "duvela-ctl-id-psk";  // 17
inline constexpr std::string_view controlLinkKeyLabel = "duvela-ctl-link/1";    // 17
// Video channel (DTLS over UDP).
inline constexpr std::string_view videoSharedKeyLabel = "duvela-vid-shrd";  // 15
inline constexpr std::string_view videoSharedIdentity = "duvela-vid-psk1";  // 15
inline constexpr std::string_view videoLinkKeyLabel = "duvela-vid-link";    // 15
// Link identities: prefix + 16 hex digits of HMAC(link secret, label).
inline constexpr std::string_view linkIdentityLabel = "duvela-link-identity/v1";  // 23
inline constexpr std::string_view linkIdentityPrefix = "duvela-link-id:";         // 15
// Pairing channel.
inline constexpr std::string_view pairingKeyLabel = "duvela-pair-token";  // 17
inline constexpr std::string_view pairingIdentity = "duvela-pairing";     // 14
// Channel binding (RFC 5705 exporter label) and the Mac proof's suffix.
inline constexpr std::string_view channelBindingLabel = "EXPORTER-duvela-chbind";  // 22
inline constexpr std::string_view macProofLabel = "duvela-mac-proof/v1";           // 19

inline constexpr std::array<std::string_view, 12> all = {
    controlSharedKeyLabel, controlSharedIdentity, controlLinkKeyLabel, videoSharedKeyLabel,
    videoSharedIdentity,   videoLinkKeyLabel,     linkIdentityLabel,   linkIdentityPrefix,
    pairingKeyLabel,       pairingIdentity,       channelBindingLabel, macProofLabel};
inline constexpr std::array<std::size_t, 12> lengths = {17, 17, 17, 15, 15, 15,
                                                        23, 15, 17, 14, 22, 19};

consteval bool printableASCII() {
    for (std::string_view label : all) {
        for (char c : label) {
            if (c < 0x20 || c > 0x7E) return false;
        }
    }
    return true;
}

consteval bool lengthsMatch() {
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].size() != lengths[i]) return false;
    }
    return true;
}

consteval bool distinct() {
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            if (all[i] == all[j]) return false;
        }
    }
    return true;
}

static_assert(printableASCII(), "labels are printable ASCII");
static_assert(lengthsMatch(), "labels have the lengths the phone expects");
static_assert(distinct(), "no two labels are equal");

}  // namespace duvela::securelabels
