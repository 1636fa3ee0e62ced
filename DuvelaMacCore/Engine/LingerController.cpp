/*
 * Drives one cancellable countdown and reports its deadline and its end to the host. Starting a
 * linger replaces the previous countdown, and a change of pause reasons either drops the countdown
 * or goes through the same start again, so the full time is counted anew.
 */
#include "DuvelaMacCore/Engine/LingerController.h"

#include <utility>

#include "DuvelaMacCore/Engine/LingerRules.h"

namespace duvela {

LingerController::LingerController(std::shared_ptr<RunLogger> logger,
                                   std::shared_ptr<ContinuousWaits> waits, Host& host,
                                   double seconds)
    : logger_(logger ? std::move(logger) : RunLogger::disabled("duvela-mac")),
      waits_(std::move(waits)),
      host_(host),
      seconds_(LingerRules::validSeconds(seconds)) {}

LingerController::~LingerController() {
    cancel();
}

void LingerController::log(std::string_view event, LogFields fields) const {
    logger_->log(event, std::move(fields));
}

void LingerController::setSeconds(double seconds) {
    seconds_ = LingerRules::validSeconds(seconds);
    log("engine_linger_changed", {{"linger_s", seconds_}});
}

void LingerController::cancel() {
    ContinuousWaits::cancel(countdown_);
}

void LingerController::startLinger() {
    cancel();
    if (PauseReasons::holdsLinger(host_.pausedReasons())) {
        host_.linger(std::nullopt);
        log("engine_linger_waiting_for_wake");
        return;
    }
    // One copy serves both the deadline told to the host and the wait, so the two agree.
    const double seconds = seconds_;
    host_.linger(host_.now() + std::chrono::duration_cast<Date::duration>(
                                   std::chrono::duration<double>(seconds)));
    // Read at the start, so the end names the phone the display was kept for even if the host's
    // device changes meanwhile.
    const auto device = host_.device();
    countdown_ = std::make_shared<ContinuousWaits::Task>();
    waits_->after(seconds, countdown_,
                  [this, weakTask = std::weak_ptr<ContinuousWaits::Task>(countdown_), device] {
                      auto task = weakTask.lock();
                      // The task is checked before the host is touched: a cancelled or replaced
                      // countdown, or a linger already over, ends here without effect.
                      if (!task || task->cancelled || !host_.lingering()) return;
                      // Cleared before the host is told, so that during its callback no countdown
                      // counts as running and a new one can be started.
                      if (countdown_ == task) countdown_.reset();
                      host_.countdownEnded(device);
                  });
}

void LingerController::pauseReasonsChanged(bool receiverPresent, bool hasChain) {
    switch (LingerRules::holdChange(host_.lingering(), receiverPresent, hasChain,
                                    host_.pausedReasons(), countdownRunning())) {
        case LingerRules::HoldChange::holdCountdown:
            cancel();
            host_.linger(std::nullopt);
            return;
        case LingerRules::HoldChange::restartCountdown:
            startLinger();
            return;
        case LingerRules::HoldChange::none:
            return;
    }
}

}  // namespace duvela
