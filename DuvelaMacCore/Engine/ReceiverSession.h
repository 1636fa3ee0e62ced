// The phone being served, from its admission to its leaving: whether its device may be served,
// who it is and over which path it came (a new path starts the network rate again), what it gets
// on arrival (a fresh pointer session, the first-post expectations, its view-only state), its
// geometry and the pointer scale that follows, where its input may go, its requests to wake the
// displays, other phones knocking meanwhile, its first input and denied pointer input, the Wi-Fi
// check of its path and the heat and rate inputs the output-rate policy reads. What happens to
// the chain when it comes or goes is the engine's. Main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Engine/BusyRefusalTracker.h"
#include "DuvelaMacCore/Engine/EngineLive.h"
#include "DuvelaMacCore/Engine/InputTargets.h"
#include "DuvelaMacCore/Engine/PauseReasons.h"
#include "DuvelaMacCore/Engine/WakeDisplay.h"
#include "DuvelaMacCore/Rate/ReceiverHeatHold.h"
#include "DuvelaMacCore/Transport/DeviceLookup.h"
#include "DuvelaMacCore/Transport/ReceiverPeer.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/PointerInputState.h"
#include "Platform/System/WiFiReader.h"

namespace duvela {

class ReceiverSession {
  public:
    using Date = std::chrono::system_clock::time_point;

    // The chain as the phone's input sees it.
    struct ChainFacts {
        bool present = false;
        bool captureFailed = false;
        // The chain's virtual display; absent when its session holds none.
        std::optional<std::uint32_t> displayID;
    };

    // What the session reads from the engine and sets off in it.
    class Host {
      public:
        virtual ~Host() = default;
        virtual Date now() const = 0;
        // The published live values the phone's state is part of.
        virtual EngineLive& live() = 0;
        virtual void notifyChange() = 0;
        virtual void sendSessionSettings() = 0;

        virtual bool acceptPointerInput() const = 0;
        virtual bool acceptKeyboardInput() const = 0;
        virtual const std::set<std::string>& viewOnlyDevices() const = 0;
        virtual PauseReasons::State pauseState() const = 0;
        virtual ChainFacts chain() const = 0;

        // The network rate learned over the phone's path, and starting it again (the chain's
        // pipeline included).
        virtual double networkScale() const = 0;
        virtual bool networkReduced() const = 0;
        virtual void resetNetworkRate() = 0;
        // Whether the phone reaches this machine through its Wi-Fi, for the server's queue.
        virtual void setMacOnWiFi(bool on) = 0;

        // The stream server drops the phone's device, or refuses an unverified phone.
        virtual void dropDevice(const std::string& deviceID) = 0;
        virtual void refuseUnverified() = 0;

        // The injectors: a new phone's sessions, the pointer let go, their targets, whether
        // pointer events may be posted, and the pointer's scale.
        virtual void startInput(bool pointerResults) = 0;
        virtual void releasePointer(std::string_view reason) = 0;
        virtual void setInputTargets(const InputTargets& targets) = 0;
        virtual bool pointerPermitted() const = 0;
        virtual void setPointerScale(double macPointsPerPhonePoint) = 0;
        // Wakes the machine's displays; the status, negative without a wake service.
        virtual std::int32_t wakeDisplays(std::string_view reason) = 0;
    };

    struct Options {
        std::function<DeviceLookup(const std::string& deviceID)> deviceVerifier;
        bool allowUnverifiedReceivers = false;
        std::int64_t fps = 60;
    };

    // `nowNs`: the monotonic clock the wake gate, the busy refusals and the heat holds count on.
    ReceiverSession(Options options, std::shared_ptr<RunLogger> logger,
                    std::shared_ptr<platform::WiFiReader> wifi,
                    std::function<std::uint64_t()> nowNs, Host& host);
    ReceiverSession(const ReceiverSession&) = delete;
    ReceiverSession& operator=(const ReceiverSession&) = delete;

    // MARK: arrival and leaving
    // Whether the phone's device may be served; a refused one is dropped or refused.
    bool verify(const ReceiverPeer& peer);
    // The phone is the one served now.
    void admit(const ReceiverPeer& peer);
    // The phone left with the server's close reason; the record of who it was stays.
    void leave(const std::string& reason);
    // The engine stopped: no phone, and no record of one.
    void end();

    bool present() const { return present_; }
    // The last phone admitted, present or not.
    const std::optional<ReceiverPeer>& peer() const { return peer_; }
    std::optional<std::string> deviceID() const;
    // A phone that left while its chain was being prepared: the chain goes when it is ready.
    void dropAfterPrepare() { dropAfterPrepare_ = true; }
    bool takeDropAfterPrepare() { return std::exchange(dropAfterPrepare_, false); }

    // MARK: input
    bool isViewOnly() const;
    PointerInputState pointerState() const;
    void updateInputTargets();
    // The phone's geometry, and the pointer scale it gives with the display's mode.
    void noteGeometry(const DisplayGeometryMessage& message);
    // The last geometry with the text size chosen on this machine, none before the first.
    std::optional<DisplayGeometryMessage> retextGeometry(TextSizePreference size);
    void updatePointerScale();

    // MARK: the phone's requests and reports
    void wakeDisplay();
    void noteBusyRefusal(const std::string& host, bool sameReceiver);
    void dismissOtherReceiverWaiting();
    void noteFirstInputPosted();
    void notePointerDenied();
    void noteNetworkReduced(bool reduced);
    void noteWiFiCongested();

    // MARK: Wi-Fi and output-rate inputs
    void checkWiFi();
    // Once a second: the Wi-Fi check every tenth second while a phone is present.
    void tickWiFi();
    struct RateInputs {
        std::optional<bool> smooth;
        std::optional<bool> lowPower;
    };
    const std::optional<RateInputs>& rateInputs() const { return rateInputs_; }
    void noteRateInputs(RateInputs inputs) { rateInputs_ = inputs; }
    void forgetRateInputs() { rateInputs_.reset(); }
    // Whether the phone's, and this machine's, heat holds the rate down now.
    bool receiverHot(std::optional<std::string_view> thermalState);
    bool macHot(std::optional<std::string_view> thermalState);

  private:
    void log(std::string_view event, LogFields fields = {}) const;
    double nowS() const { return static_cast<double>(nowNs_()) / 1e9; }

    const Options options_;
    const std::shared_ptr<RunLogger> logger_;
    const std::shared_ptr<platform::WiFiReader> wifi_;
    const std::function<std::uint64_t()> nowNs_;
    Host& host_;

    bool present_ = false;
    std::optional<ReceiverPeer> peer_;
    bool dropAfterPrepare_ = false;
    std::optional<DisplayGeometryMessage> lastGeometry_;
    BusyRefusalTracker busyRefusals_;
    WakeDisplayGate wakeGate_;
    std::optional<RateInputs> rateInputs_;
    ReceiverHeatHold heatHold_;
    ReceiverHeatHold macHeatHold_;
    std::int64_t wifiCheckTicks_ = 0;
    bool wifiBandLogged_ = false;
};

}  // namespace duvela
