// What the Mac shows after it granted a new phone its key: whether the phone comes to connect,
// whether the display reaches it, whether another phone holds the Mac, or whether nothing
// happens. `PairingWatch` follows one newly paired phone from its registration to its first
// stream by the engine's phases; `PairingProgress` is the state shown. Plain values on the main
// thread; the pairing flow stores the results and runs the time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "DuvelaMacCore/Values/EngineFailureValue.h"

namespace duvela {

struct PairingProgress {
    enum class Kind { registered, preparing, connected, stalled, failed, busy, declinedWhileBusy };
    Kind kind = Kind::registered;
    std::string name;                      // the watched phone's display name
    std::optional<EngineFailure> failure;  // failed
    std::string otherName;                 // busy: the phone that holds the Mac

    static PairingProgress registered(std::string name) { return {Kind::registered, name, {}, {}}; }
    static PairingProgress preparing(std::string name) { return {Kind::preparing, name, {}, {}}; }
    static PairingProgress connected(std::string name) { return {Kind::connected, name, {}, {}}; }
    static PairingProgress stalled(std::string name) { return {Kind::stalled, name, {}, {}}; }
    static PairingProgress failed(std::string name, EngineFailure failure) {
        return {Kind::failed, std::move(name), std::move(failure), {}};
    }
    static PairingProgress busy(std::string name, std::string other) {
        return {Kind::busy, std::move(name), {}, std::move(other)};
    }
    static PairingProgress declinedWhileBusy(std::string name) {
        return {Kind::declinedWhileBusy, name, {}, {}};
    }

    // registered, preparing, stalled and busy; the others are final for the watch.
    bool isPending() const;
    bool operator==(const PairingProgress&) const = default;
};

struct PairingWatch {
    // The engine's phase as the watch reads it: the case and, while it prepares or streams for a
    // phone, that phone's device id (absent when unknown) and client name.
    struct EnginePhase {
        enum class Kind { preparing, streaming, lingering, failed, stopped, listening };
        Kind kind = Kind::listening;
        std::optional<std::string> peerDeviceID;
        std::string peerClientName;
        std::optional<EngineFailure> failure;

        static EnginePhase preparing(std::optional<std::string> deviceID, std::string clientName) {
            return {Kind::preparing, std::move(deviceID), std::move(clientName), {}};
        }
        static EnginePhase streaming(std::optional<std::string> deviceID, std::string clientName) {
            return {Kind::streaming, std::move(deviceID), std::move(clientName), {}};
        }
        static EnginePhase failedWith(EngineFailure failure) {
            return {Kind::failed, {}, {}, std::move(failure)};
        }
        static EnginePhase of(Kind kind) { return {kind, {}, {}, {}}; }
        bool operator==(const EnginePhase&) const = default;
    };

    std::optional<std::string> deviceID;
    PairingProgress progress;

    static PairingWatch begin(const std::string& deviceID, const std::string& name,
                              const EnginePhase& phase);
    PairingWatch apply(const EnginePhase& phase) const;
    // The watch after the progress time-out; none when it has moved on already.
    std::optional<PairingWatch> timedOut(const EnginePhase& phase) const;
    static bool isStillConnected(const std::optional<PairingWatch>& previous,
                                 const std::optional<PairingWatch>& current);
    // The name of the phone the engine serves, when it is not the given one.
    static std::optional<std::string> otherPhone(const std::optional<std::string>& deviceID,
                                                 const EnginePhase& phase);

    bool operator==(const PairingWatch&) const = default;
};

}  // namespace duvela
