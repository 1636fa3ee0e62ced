/*
 * Works upward through SecureTransport: the keyed hash, then the identities and per-channel keys
 * derived with it, then the connection parameters that carry those keys, then proofs, random keys
 * and error classification. One fixed RFC 4231 vector anchors the hash. Later expectations are
 * mostly rebuilt with derive or hmac and the labels from SecureTransportLabels.h, so they check
 * which secret and which label go in, not the hash again. The tests share no state.
 */
#include "DuvelaCommon/SecureTransport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "DuvelaCommon/SecureTransportLabels.h"

namespace duvela {
namespace {

using platform::NetError;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
// Gives a 32-byte secret, the same length that randomKey returns. Different fill values stand for
// different secrets.
Bytes filled(std::uint8_t value) {
    return Bytes(32, value);
}

// Pads each byte to two digits, so 7 becomes "07" and the text is twice as long as the data.
std::string hex(const Bytes& data) {
    std::string out;
    for (auto byte : data) out += fmt::format("{:02x}", byte);
    return out;
}

TEST(SecureTransportTest, DeriveIsHMACKeyedWithTheSecretOverTheLabel) {
    // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?".
    EXPECT_EQ(hex(SecureTransport::derive(bytes("Jefe"), "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SecureTransportTest, LinkIdentityIsPrefixAndSixteenLowercaseHexDigits) {
    Bytes secret = filled(7);
    std::string identity = SecureTransport::linkIdentity(secret);
    // 31 is a 15-character prefix plus 16 digits. The substr(15) below relies on the same split,
    // so a prefix of another length changes both numbers.
    ASSERT_EQ(identity.size(), 31u);
    EXPECT_TRUE(identity.starts_with(securelabels::linkIdentityPrefix));
    std::string digits = identity.substr(15);
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    // The digits are the first 8 bytes of the derived 32-byte digest, and 8 bytes at two digits
    // each make 16. The identity therefore depends on the secret without containing it.
    Bytes digest = SecureTransport::derive(secret, securelabels::linkIdentityLabel);
    EXPECT_EQ(digits, hex(Bytes(digest.begin(), digest.begin() + 8)));
    EXPECT_NE(identity, SecureTransport::linkIdentity(filled(8)));
}

TEST(SecureTransportTest, ListenKeysPutTheSharedKeyFirstAndDropRepeatedLinks) {
    Bytes shared = filled(1), a = filled(2), b = filled(3);
    // Four keys go in (shared, a, b, a) and three come out. The second a is dropped and the links
    // keep the order in which they were first given.
    SecureTransport::ListenKeys keys{shared, {a, b, a}};
    auto control = SecureTransport::listenKeys(SecureTransport::Channel::control, keys);
    ASSERT_EQ(control.size(), 3u);
    EXPECT_EQ(control[0].identity, securelabels::controlSharedIdentity);
    EXPECT_EQ(control[0].key, SecureTransport::derive(shared, securelabels::controlSharedKeyLabel));
    EXPECT_EQ(control[1].identity, SecureTransport::linkIdentity(a));
    EXPECT_EQ(control[1].key, SecureTransport::derive(a, securelabels::controlLinkKeyLabel));
    EXPECT_EQ(control[2].identity, SecureTransport::linkIdentity(b));

    auto video = SecureTransport::listenKeys(SecureTransport::Channel::video, keys);
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(video[0].identity, securelabels::videoSharedIdentity);
    // One identity per link on both channels, but a key of its own on each.
    EXPECT_EQ(video[1].identity, control[1].identity);
    // The secret is the same on both channels, but each channel derives with its own label, so a
    // key made for control does not work for video.
    EXPECT_NE(video[1].key, control[1].key);
    EXPECT_EQ(video[1].key, SecureTransport::derive(a, securelabels::videoLinkKeyLabel));

    // With neither a shared key nor links, the list is empty; no default entry is added.
    EXPECT_TRUE(SecureTransport::listenKeys(SecureTransport::Channel::control, {}).empty());
    EXPECT_EQ(SecureTransport::ListenKeys::forLink(a),
              (SecureTransport::ListenKeys{std::nullopt, {a}}));
    // The order of the links counts in the comparison, so the same two links swapped make
    // different ListenKeys.
    EXPECT_NE((SecureTransport::ListenKeys{std::nullopt, {a, b}}),
              (SecureTransport::ListenKeys{std::nullopt, {b, a}}));
}

TEST(SecureTransportTest, ChannelParameters) {
    using platform::ServiceClass;
    using platform::Transport;
    // An optional holding an empty ListenKeys is not the same as an empty optional. Here TLS stays
    // on with no key that a peer could match, while the empty optional below gives a plain
    // connection.
    auto emptyKeys = SecureTransport::tcpParameters(
        std::optional<SecureTransport::ListenKeys>(SecureTransport::ListenKeys{}), false);
    ASSERT_TRUE(emptyKeys.tls.has_value());
    EXPECT_TRUE(emptyKeys.tls->preSharedKeys.empty());
    EXPECT_EQ(emptyKeys.tls->cipherSuites, std::vector<std::uint16_t>{0xCCAC});
    EXPECT_EQ(emptyKeys.tls->minimumVersion, 0x0303);
    EXPECT_EQ(emptyKeys.tls->maximumVersion, 0x0303);

    auto plainTCP = SecureTransport::tcpParameters(std::optional<Bytes>(), true);
    EXPECT_EQ(plainTCP.transport, Transport::tcp);
    EXPECT_TRUE(plainTCP.noDelay);
    EXPECT_FALSE(plainTCP.tls.has_value());
    EXPECT_TRUE(plainTCP.includePeerToPeer);

    auto plainUDP = SecureTransport::udpParameters(std::optional<Bytes>(), true);
    EXPECT_EQ(plainUDP.transport, Transport::udp);
    EXPECT_FALSE(plainUDP.tls.has_value());
    EXPECT_TRUE(plainUDP.includePeerToPeer);
    EXPECT_EQ(plainUDP.serviceClass, ServiceClass::interactiveVideo);

    // A single key becomes one pre-shared key under the video shared identity. UDP offers two
    // cipher suites, in this order, where the TCP and pairing parameters offer one.
    auto video = SecureTransport::udpParameters(std::optional<Bytes>(filled(4)), false);
    ASSERT_TRUE(video.tls.has_value());
    EXPECT_EQ(video.tls->cipherSuites, (std::vector<std::uint16_t>{0xCCAC, 0x00A8}));
    EXPECT_EQ(video.tls->minimumVersion, 0x0303);
    EXPECT_EQ(video.tls->maximumVersion, 0x0303);
    EXPECT_EQ(video.serviceClass, ServiceClass::interactiveVideo);
    ASSERT_EQ(video.tls->preSharedKeys.size(), 1u);
    EXPECT_EQ(video.tls->preSharedKeys[0].identity, securelabels::videoSharedIdentity);

    Bytes token = filled(9);
    auto pairing = SecureTransport::pairingParameters(token);
    EXPECT_TRUE(pairing.noDelay);
    ASSERT_TRUE(pairing.tls.has_value());
    ASSERT_EQ(pairing.tls->preSharedKeys.size(), 1u);
    EXPECT_EQ(pairing.tls->preSharedKeys[0].identity, securelabels::pairingIdentity);
    // The connection uses a key derived from the token, never the token's own bytes.
    EXPECT_EQ(pairing.tls->preSharedKeys[0].key,
              SecureTransport::derive(token, securelabels::pairingKeyLabel));
    EXPECT_EQ(pairing.tls->cipherSuites, std::vector<std::uint16_t>{0xCCAC});
}

TEST(SecureTransportTest, MacProofIsOverTheBindingFollowedByTheLabel) {
    // The two fills differ so that swapping the key and the message would change the result.
    Bytes secret = filled(5), binding = filled(6);
    Bytes proof = SecureTransport::macProof(secret, binding);
    Bytes bindingThenLabel = binding;
    bindingThenLabel.insert(bindingThenLabel.end(), securelabels::macProofLabel.begin(),
                            securelabels::macProofLabel.end());
    Bytes labelThenBinding = bytes(securelabels::macProofLabel);
    labelThenBinding.insert(labelThenBinding.end(), binding.begin(), binding.end());
    EXPECT_EQ(proof, SecureTransport::hmac(secret, bindingThenLabel));
    EXPECT_NE(proof, SecureTransport::hmac(secret, labelThenBinding));

    EXPECT_TRUE(SecureTransport::verifyMacProof(proof, secret, binding));
    Bytes flipped = proof;
    // Index 31 is the last byte of the proof, and one bit changes there. A comparison that stopped
    // early would still accept it.
    flipped[31] ^= 1;
    EXPECT_FALSE(SecureTransport::verifyMacProof(flipped, secret, binding));
    // The first 31 bytes are all correct, so this fails only if the length is compared too.
    EXPECT_FALSE(
        SecureTransport::verifyMacProof(Bytes(proof.begin(), proof.end() - 1), secret, binding));
    EXPECT_FALSE(SecureTransport::verifyMacProof(proof, filled(4), binding));

    // verify expects a MAC over the binding alone, while verifyMacProof also covers the label, so
    // a proof made for one does not pass the other.
    Bytes deviceProof = SecureTransport::hmac(secret, binding);
    EXPECT_TRUE(SecureTransport::verify(deviceProof, secret, binding));
    EXPECT_FALSE(SecureTransport::verify(deviceProof, secret, filled(7)));
    // An empty proof must be refused, not taken as matching over zero bytes.
    EXPECT_FALSE(SecureTransport::verify({}, secret, binding));
}

TEST(SecureTransportTest, RandomKeysAreThirtyTwoFreshBytes) {
    Bytes first = SecureTransport::randomKey();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(first, SecureTransport::randomKey());
}

TEST(SecureTransportTest, ClassifiesNetworkErrors) {
    struct Case {
        NetError error;
        bool tls, mismatch, unknown;
    };
    // The three answers nest: an unknown identity is also a key mismatch, and a mismatch is also a
    // TLS error. The posix and dns rows reuse -9864 to show that the code counts only when the
    // kind is tls.
    const Case cases[] = {
        {{NetError::Kind::tls, -9864, ""}, true, true, true},
        {{NetError::Kind::tls, -9846, ""}, true, true, false},
        {{NetError::Kind::tls, -9824, ""}, true, true, false},
        {{NetError::Kind::tls, -9820, ""}, true, true, false},
        {{NetError::Kind::tls, -9845, ""}, true, false, false},
        {{NetError::Kind::tls, -9836, ""}, true, false, false},
        {{NetError::Kind::posix, -9864, ""}, false, false, false},
        {{NetError::Kind::dns, -9864, ""}, false, false, false},
        {{NetError::Kind::posix, 61, ""}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.description());
        EXPECT_EQ(SecureTransport::isTLSError(c.error), c.tls);
        EXPECT_EQ(SecureTransport::isKeyMismatch(c.error), c.mismatch);
        EXPECT_EQ(SecureTransport::isUnknownIdentity(c.error), c.unknown);
    }
    EXPECT_TRUE(SecureTransport::allowedCipherSuites().contains(0xCCAC));
    EXPECT_TRUE(SecureTransport::allowedCipherSuites().contains(0x00A8));
    // Together with the two lookups above, the size pins the set to exactly these suites.
    EXPECT_EQ(SecureTransport::allowedCipherSuites().size(), 2u);
}

}  // namespace
}  // namespace duvela
