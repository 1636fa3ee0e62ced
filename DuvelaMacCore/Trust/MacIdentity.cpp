/*
 * Settles which identity this computer presents to phones. `resolve` reads the stored values, lets
 * `decide` choose without side effects, then performs the writes that the choice calls for. The
 * fingerprint passed in as the current machine has the form `machineFingerprint` derives, and
 * `newIdentity` makes a UUID that fits the check in `decide`.
 */
#include "DuvelaMacCore/Trust/MacIdentity.h"

#include <cctype>
#include <fstream>

#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaProtocol/PairingURL.h"

namespace duvela::MacIdentity {

namespace {

constexpr std::string_view fingerprintLabel = "duvela.mac.machine-fingerprint";

std::string hexText(const Bytes& bytes, bool upper) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char capital[] = "0123456789ABCDEF";
    const char* digits = upper ? capital : lower;
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

}  // namespace

Decision decide(const std::optional<std::string>& storedID,
                const std::optional<std::string>& storedMachine,
                const std::optional<std::string>& currentMachine) {
    // A malformed stored id is treated like a missing one: a new identity is made and
    // `resetPairing` is not called.
    if (!storedID || !isUUID(*storedID)) return Decision::create();
    if (storedMachine) {
        // An unreadable current fingerprint is no proof of another computer, so the identity and
        // its pairings are kept.
        if (!currentMachine || *storedMachine == *currentMachine)
            return Decision::keep(*storedID, std::nullopt);
        return Decision::machineChanged();
    }
    return Decision::keep(*storedID, currentMachine);
}

std::string resolve(const std::optional<std::string>& currentMachine, const Store& store,
                    const std::function<std::string()>& freshID) {
    const Decision decision = decide(store.readID(), store.readMachine(), currentMachine);
    if (decision.kind == Decision::Kind::keep) {
        if (decision.recordMachine) store.writeMachine(*decision.recordMachine);
        return decision.id;
    }
    // The fingerprint is written last. A stop before that leaves the old one stored, so the next
    // launch finds the mismatch again and repeats the reset.
    if (decision.kind == Decision::Kind::machineChanged) store.resetPairing();
    std::string id = freshID();
    store.writeID(id);
    if (currentMachine) store.writeMachine(*currentMachine);
    return id;
}

bool isUUID(std::string_view text) {
    // The rule the ticket's reader applies to the identity it carries.
    return pairing_url::isUUID(text);
}

std::string newIdentity() {
    Bytes bytes = SecureTransport::randomKey();
    bytes.resize(16);
    // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = hexText(bytes, true);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::optional<std::string> machineFingerprint(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string id;
    std::getline(in, id);
    // 32 lower-case hexadecimal digits; "uninitialized" or anything else is no id.
    if (id.size() != 32) return std::nullopt;
    // `isxdigit` also accepts A to F, hence the separate upper-case test.
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c)) ||
            std::isupper(static_cast<unsigned char>(c)))
            return std::nullopt;
    // The key is the 32 characters as text, not the 16 bytes they spell. Changing this or the
    // label would make stored fingerprints mismatch and reset the pairings.
    const Bytes key(id.begin(), id.end());
    const Bytes label(fingerprintLabel.begin(), fingerprintLabel.end());
    return hexText(SecureTransport::hmac(key, label), false);
}

}  // namespace duvela::MacIdentity
