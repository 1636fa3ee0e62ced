// The engine as the application sees it: start it once, stop it once, read its state as one value,
// watch it change, hand it the user's settings as a whole and give it a few commands. The
// application model holds one per accepting period through this face; `DisplayShareEngine` is the
// real one and tests use a fake, so the model builds against value headers only.
//
// Threads. Every member is called on the main queue, and every observer and completion runs there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "DuvelaMacCore/Display/DisplayArrangement.h"
#include "DuvelaMacCore/Engine/EngineLive.h"
#include "DuvelaMacCore/Engine/EngineOptions.h"
#include "DuvelaMacCore/Engine/EnginePhase.h"
#include "DuvelaMacCore/Engine/PauseReasons.h"
#include "DuvelaMacCore/Engine/RefreshPlan.h"
#include "DuvelaMacCore/Engine/SmoothnessTracker.h"
#include "DuvelaMacCore/Transport/ReceiverPeer.h"
#include "DuvelaMacCore/Transport/ServerStartError.h"
#include "DuvelaMacCore/Trust/PairingWatch.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/PointerInputState.h"
#include "DuvelaProtocol/StreamQuality.h"

namespace duvela {

class RunLogger;

// What the user (or the phone) chose for the running engine. The engine starts from its options
// and reports its current choice in `EngineState::settings`; a refused change (a text size the
// phone cannot show) stays out of it.
struct EngineSettings {
    TextSizePreference textSize = TextSizePreference::standard;
    StreamQuality quality = StreamQuality::standard;
    std::optional<PhonePlacement> placement;  // absent: automatic
    bool userPaused = false;
    bool acceptPointerInput = false;
    bool acceptKeyboardInput = false;
    std::set<std::string> viewOnlyDevices;
    // Event posting was granted but takes effect only after this program starts again.
    bool pointerNeedsRelaunch = false;
    std::optional<bool> directConnect;
    // The firewall blocks incoming connections to this program (told to phones through discovery).
    bool firewallBlocked = false;
    // Not finite: 30 s; otherwise limited to 0 ... 24 h. A running countdown keeps its end.
    double lingerSeconds = 30.0;
    double displayRefresh = 60.0;
    bool keepDisplayAwake = false;
    bool gpuWarmup = false;

    friend bool operator==(const EngineSettings&, const EngineSettings&) = default;
};

// Who made a settings change: the quality and the placement log it and tell the phone unless the
// phone made it.
enum class SettingsCause { user, phone };

// One-off requests without a value.
enum class EngineCommand {
    endLinger,                    // let go of a lingering display now
    applyRefresh,                 // bring the running chain to the refresh setting
    disconnectReceiver,           // the user drops the present phone
    dismissOtherReceiverWaiting,  // forget the phone that was refused while another was served
    clearPointerDenied,           // forget the last refused pointer event
    clearExternalDisplayAlert,    // forget the unstable-display alert
    requestPointerPermission,     // ask the system for event posting, then re-read it
    refreshPointerPermission,     // re-read whether events may be posted
    pausePointerForSession,       // ignore the phone's pointer for this connection
    resumePointerForSession,
};

// The phase as the pairing flow's progress watch reads it.
PairingWatch::EnginePhase pairingPhaseOf(const EnginePhase<ReceiverPeer>& phase);

// Everything the application reads of the engine, read whole after each change.
struct EngineState {
    EnginePhase<ReceiverPeer> phase;
    EngineLive live;
    EngineSettings settings;
    // A text size chosen here waits for the phone to take it.
    bool textSizePending = false;
    std::optional<std::uint16_t> port;       // the stream server's TCP port
    std::optional<std::uint16_t> udpPort;    // its UDP (video) port
    std::optional<std::string> serviceName;  // the name registered for discovery
    std::optional<SmoothnessSummary> lastSmoothness;
    PairingWatch::EnginePhase pairingPhase = pairingPhaseOf(phase);
    std::optional<std::string> receiverDeviceID;
    std::optional<std::uint32_t> virtualDisplayID;
    PointerInputState pointerState = PointerInputState::off;
    bool receiverViewOnly = false;
    PauseReasons::State pause;
    RefreshPlanDifference refreshDifference = RefreshPlanDifference::same;
    EffectiveRefresh effectiveRefresh;

    friend bool operator==(const EngineState&, const EngineState&) = default;
};

// An observer's two callbacks; either may be empty.
struct EngineObserver {
    // The state may differ: read it again.
    std::function<void()> changed;
    // The phone reported that it removed this computer.
    std::function<void(const std::string& deviceID)> receiverUnpaired;
};

class EngineApi {
  public:
    using ObserverID = std::uint64_t;
    using Done = std::function<void()>;

    virtual ~EngineApi() = default;

    // Starts listening; without a virtual-display facility the phase turns failed (unsupported)
    // and the start still succeeds. A second start does nothing.
    virtual std::expected<void, ServerStartError> start() = 0;
    // Tells the phone `reason`, ends everything and turns the phase stopped; `done` runs when all
    // is let go.
    virtual void stop(std::string reason, Done done = nullptr) = 0;

    virtual EngineState state() const = 0;

    // Observers are told in the order they were added. One removed while others are being told
    // is not told again, also when it removes itself.
    virtual ObserverID addObserver(EngineObserver observer) = 0;
    virtual void removeObserver(ObserverID id) = 0;

    // Takes every field that differs from the current settings.
    virtual void apply(const EngineSettings& settings, SettingsCause cause) = 0;
    virtual void perform(EngineCommand command) = 0;
    // Drops the phone of that device if it is the present one (its device was removed).
    virtual void disconnectDevice(const std::string& deviceID) = 0;
    // Sends a problem mark to the present or arriving phone; `completion` gets whether it went.
    virtual void markProblem(std::string code, std::function<void(bool sent)> completion) = 0;
};

// Makes an engine from the model's options; options no chain could be built with are refused.
using EngineMaker = std::function<std::expected<std::shared_ptr<EngineApi>, EngineOptions::Invalid>(
    EngineOptions options, std::shared_ptr<RunLogger> logger)>;

}  // namespace duvela
