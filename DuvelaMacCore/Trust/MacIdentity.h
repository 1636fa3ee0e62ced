// The Mac's pairing identity: a UUID text phones learn when they pair (in the ticket and the
// Bonjour record), stored with a fingerprint of the computer it was made on. At launch the
// pairing flow keeps the stored identity, creates one, or, when the fingerprint shows another
// computer, throws every pairing away and starts over. Pure decisions; the owner's `Store`
// closures do the reading and writing. Main thread, once per launch.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace duvela::MacIdentity {

// Settings keys of the identity and the fingerprint.
inline constexpr std::string_view idKey = "pairingMacID";
inline constexpr std::string_view machineKey = "pairingMachine";

struct Decision {
    enum class Kind { keep, create, machineChanged };
    Kind kind = Kind::create;
    std::string id;                            // keep
    std::optional<std::string> recordMachine;  // keep: a fingerprint to store now

    static Decision keep(std::string id, std::optional<std::string> recordMachine) {
        return {Kind::keep, std::move(id), std::move(recordMachine)};
    }
    static Decision create() { return {}; }
    static Decision machineChanged() { return {Kind::machineChanged, {}, {}}; }
    bool operator==(const Decision&) const = default;
};

struct Store {
    std::function<std::optional<std::string>()> readID;
    std::function<std::optional<std::string>()> readMachine;
    std::function<void(const std::string&)> writeID;
    std::function<void(const std::string&)> writeMachine;
    // Throws away every pairing made under the old identity.
    std::function<void()> resetPairing;
};

Decision decide(const std::optional<std::string>& storedID,
                const std::optional<std::string>& storedMachine,
                const std::optional<std::string>& currentMachine);

// Decides and carries the decision out; returns the identity to use.
std::string resolve(const std::optional<std::string>& currentMachine, const Store& store,
                    const std::function<std::string()>& freshID);

// Whether a text is a UUID as the pairing ticket carries it: 8-4-4-4-12 hexadecimal digits of
// either case.
bool isUUID(std::string_view text);
// A new random (version 4) UUID in upper case.
std::string newIdentity();

// This computer's fingerprint: the hexadecimal HMAC-SHA256 of an application label under the
// system's machine id, so the raw id never leaves the machine. None when the file is missing or
// does not hold a machine id.
inline constexpr std::string_view machineIDPath = "/etc/machine-id";
std::optional<std::string> machineFingerprint(
    const std::filesystem::path& path = std::filesystem::path(machineIDPath));

}  // namespace duvela::MacIdentity
