// What one second of a chain's statistics means for the engine: whether the encoder became
// unavailable or is back, the display's mode and measured refresh rate, blank capture towards the
// "captureBlank" pause, the smoothness sample, the encoder's load and its busy rate hold, the
// published rates and the second's record ("send_second" with a phone, "linger_second" without).
// The tick reads the chain's parts into a ChainSecond; the reporter keeps the state that spans
// seconds and reaches the engine only through its Host. Main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Capture/CaptureWindow.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Engine/EngineLive.h"
#include "DuvelaMacCore/Engine/PauseReasons.h"
#include "DuvelaMacCore/Engine/SecondRecords.h"
#include "DuvelaMacCore/Engine/SmoothnessTracker.h"
#include "DuvelaMacCore/Rate/EncoderBusyRateHold.h"
#include "DuvelaMacCore/Rate/EncoderCongestionDetector.h"
#include "DuvelaMacCore/Transport/EncodeWindow.h"
#include "DuvelaMacCore/Transport/SenderSecond.h"

namespace duvela {

// One second of a chain, as read from its capturer, sender pipeline, encoder and display.
struct ChainSecond {
    CaptureWindow capture;
    SenderSecond sent;
    EncodeWindow encoded;
    // The encoder's re-creation keeps failing: no video can flow.
    bool encoderFailing = false;
    DisplayInfo display;
    double requestedHz = 60;
    bool reconfiguring = false;
    // Width × height of the current encoder's picture, none without an encoder.
    std::optional<std::int64_t> encoderPixels;
    double windowMs = 1000;
};

class TickReporter {
  public:
    using Date = std::chrono::system_clock::time_point;

    // What the reporter reads from the engine and sets off in it, on the main queue.
    class Host {
      public:
        virtual ~Host() = default;
        virtual Date now() const = 0;
        virtual const PauseReasons::Set& pausedReasons() const = 0;
        virtual void setPausedReason(bool on, std::string_view reason) = 0;
        // Whether a phone is connected to the stream server now.
        virtual bool receiverConnected() const = 0;
        virtual bool userPaused() const = 0;
        virtual std::int64_t outputFps() const = 0;
        virtual void sendKeepalive() = 0;
        virtual void requestKeyframe() = 0;
        virtual void sendSessionSettings() = 0;
        // The busy rate hold began or ended: the output rate is chosen again.
        virtual void busyHoldChanged() = 0;
        // The display's mode was read into the live values.
        virtual void modeRead() = 0;
        virtual void logScreenInfo() = 0;
        virtual void refreshMeasured(double hz) = 0;
        virtual SecondRecords::MachineFigures machineFigures() = 0;
    };

    explicit TickReporter(std::shared_ptr<RunLogger> logger);

    // One second of the chain: updates `live` and the state that spans seconds.
    void report(const ChainSecond& second, EngineLive& live, Host& host);
    // The chain is gone: its load, blank seconds and refresh mismatch no longer count.
    void chainRemoved();

    // A new phone: the smoothness sample starts again.
    void resetSmoothness() { smoothness_.reset(); }
    std::optional<SmoothnessSummary> lastSmoothness() const { return smoothness_.lastSummary(); }
    bool busyHolding() const { return busyHold_.holding; }

  private:
    void log(std::string_view event, LogFields fields = {}) const;

    std::shared_ptr<RunLogger> logger_;
    std::int64_t screenInfoTicks_ = 0;
    std::int64_t blankSeconds_ = 0;
    std::optional<double> lastRefreshMismatch_;
    EncoderBusyRateHold busyHold_;
    EncoderCongestionDetector encoderCongestion_;
    SmoothnessTracker smoothness_;
};

}  // namespace duvela
