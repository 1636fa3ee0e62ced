// The linger countdown: how long a chain is kept after the phone left so that it can come back
// without a rebuild, the countdown itself, which stops while the machine or its screens sleep and
// starts again in full when they wake, and which phone's display the countdown's end took away
// (that phone, coming back, is told its display was built again). Main queue only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Engine/ContinuousWaits.h"
#include "DuvelaMacCore/Engine/PauseReasons.h"

namespace duvela {

class LingerController {
  public:
    using Date = std::chrono::system_clock::time_point;

    // What the controller reads from the engine and sets off in it.
    class Host {
      public:
        virtual ~Host() = default;
        virtual Date now() const = 0;
        virtual const PauseReasons::Set& pausedReasons() const = 0;
        // The engine lingers until `deadline`, or without one while the countdown is held.
        virtual void linger(std::optional<Date> deadline) = 0;
        virtual bool lingering() const = 0;
        // The device of the phone whose display is kept, when known.
        virtual std::optional<std::string> device() const = 0;
        // The countdown ran out: the display kept for `device` goes.
        virtual void countdownEnded(const std::optional<std::string>& device) = 0;
    };

    // `seconds` as the user's setting gives it (LingerRules::validSeconds).
    LingerController(std::shared_ptr<RunLogger> logger, std::shared_ptr<ContinuousWaits> waits,
                     Host& host, double seconds);
    ~LingerController();
    LingerController(const LingerController&) = delete;
    LingerController& operator=(const LingerController&) = delete;

    double seconds() const { return seconds_; }
    // A running countdown keeps its end.
    void setSeconds(double seconds);

    // Lingers for the full time, or without a deadline while a pause reason holds the countdown.
    void startLinger();
    // After a pause reason was added or removed: a sleep holds a running countdown, a wake starts
    // a held one again in full. Only a lingering chain without a phone counts.
    void pauseReasonsChanged(bool receiverPresent, bool hasChain);
    void cancel();
    bool countdownRunning() const { return countdown_ != nullptr; }

    // The kept display of `device` was taken away while lingering.
    void noteTornDown(std::optional<std::string> device) { tornDownDevice_ = std::move(device); }
    std::optional<std::string> takeTornDownDevice() { return std::exchange(tornDownDevice_, {}); }

  private:
    void log(std::string_view event, LogFields fields = {}) const;

    std::shared_ptr<RunLogger> logger_;
    std::shared_ptr<ContinuousWaits> waits_;
    Host& host_;
    double seconds_;
    std::shared_ptr<ContinuousWaits::Task> countdown_;
    std::optional<std::string> tornDownDevice_;
};

}  // namespace duvela
