/*
 * Turns one second of a chain's figures into changes on the live values, calls on the host and log
 * records. The steps run in a fixed order: encoder availability, display, blank capture,
 * smoothness, encoder load and finally the second's record. Pause reasons set by the early steps
 * decide whether the later ones treat the second as active. Counters and detectors carry over
 * between calls, and chainRemoved clears those that belong to one chain.
 */
#include "DuvelaMacCore/Engine/TickReporter.h"

#include <utility>
#include <vector>

#include "DuvelaCommon/CPUSampler.h"
#include "DuvelaCommon/Stats.h"
#include "DuvelaMacCore/Engine/TickRules.h"

namespace duvela {

namespace {

constexpr std::int64_t screenInfoEveryTicks = 5;

// Gathers the sender's counters for the record. Per-stream figures combine the main encoder's
// errors and latencies, passed separately, with the extra streams' own values from the sender.
SecondRecords::SenderFigures senderFigures(const SenderSecond& sent,
                                           const std::vector<double>& encoderLatencies,
                                           std::int64_t encoderErrors) {
    SecondRecords::SenderFigures f;
    f.captured = sent.captured;
    f.sentFrames = sent.sentFrames;
    f.sentBytes = sent.sentBytes;
    f.skippedBacklog = sent.skippedBacklog;
    f.keyframes = sent.keyframes;
    f.nacks = sent.nacks;
    f.nackDeduped = sent.nackDeduped;
    f.extraRebuilds = sent.extraRebuilds;
    f.backlogReplaced = sent.backlogReplaced;
    f.backlogSentLater = sent.backlogSentLater;
    f.tailResends = sent.tailResends;
    f.streams = sent.streams;
    f.droppedResends = sent.droppedResends;
    f.extraEncodeMs = sent.extraEncodeMs;
    // A value that is not a JSON object becomes an empty object, so the record's fields can be
    // filled without a null check.
    const auto objectOf = [](const JSONValue& value) {
        const auto* object = value.asObject();
        return object ? *object : JSONValue::Object{};
    };
    f.streamErrors = objectOf(SenderSecond::countsByStreamFields(encoderErrors, sent.streamErrors));
    f.sentByStream = objectOf(SenderSecond::streamFields(sent.sentByStream));
    f.encodeP50ByStream =
        objectOf(SenderSecond::p50ByStreamFields(encoderLatencies, sent.extraEncodeMsByStream));
    f.droppedByStream = objectOf(SenderSecond::streamFields(sent.droppedByStream));
    return f;
}

}  // namespace

// A null logger is replaced by a disabled one, which lets log() dereference the pointer
// unconditionally.
TickReporter::TickReporter(std::shared_ptr<RunLogger> logger)
    : logger_(logger ? std::move(logger) : RunLogger::disabled("duvela-mac")),
      encoderCongestion_(EncoderCongestionDetector::Settings{20.0, 3.0, 5, 3, 5}) {}

void TickReporter::log(std::string_view event, LogFields fields) const {
    logger_->log(event, std::move(fields));
}

// The smoothness sample and the screen info counter are left alone: the sample belongs to the
// phone and is cleared by resetSmoothness, so it can span several chains.
void TickReporter::chainRemoved() {
    encoderCongestion_.reset();
    lastRefreshMismatch_.reset();
    blankSeconds_ = 0;
    busyHold_ = EncoderBusyRateHold{};
}

void TickReporter::report(const ChainSecond& second, EngineLive& live, Host& host) {
    const CaptureWindow& capture = second.capture;
    const SenderSecond& sent = second.sent;
    const EncodeWindow& encoded = second.encoded;
    // The flag is translated into a failure count because the rules compare against a threshold:
    // failing gives 3, which counts as unavailable, and anything else gives 0.
    const std::int64_t resizeFailures =
        second.encoderFailing ? TickRules::unavailableAfterFailures : 0;

    // The encoder's availability.
    if (auto change = TickRules::encoderAvailabilityChange(resizeFailures,
                                                           live.encoderStoppedSince.has_value())) {
        log("encoder_unavailable", {{"on", *change}});
        if (*change) {
            // The stop time doubles as the remembered state. The next second passes has_value() as
            // wasUnavailable, so a lasting failure is logged and paused once.
            live.encoderStoppedSince = host.now();
            host.setPausedReason(true, PauseReasons::encoderStopped);
        } else {
            live.encoderStoppedSince.reset();
            host.setPausedReason(false, PauseReasons::encoderStopped);
            host.requestKeyframe();
        }
    }
    if (TickRules::needsKeepalive(capture.callbacks, host.userPaused(), resizeFailures))
        host.sendKeepalive();

    // The display's mode and refresh rate.
    const DisplayInfo& info = second.display;
    // A width of zero or less means no usable mode, and the last known one stays in the live
    // values.
    if (info.modeWidth > 0) {
        live.mode = LogicalSize{info.modeWidth, info.modeHeight};
        host.modeRead();
    }
    // The counter is raised before the test, so the info is logged on the 5th, 10th and 15th
    // report, not on the first.
    if (++screenInfoTicks_ % screenInfoEveryTicks == 0) host.logScreenInfo();
    if (info.refreshRate > 0) {
        live.refreshHz = info.refreshRate;
        host.refreshMeasured(info.refreshRate);
        const auto check =
            TickRules::refreshCheck(info.refreshRate, second.requestedHz, lastRefreshMismatch_);
        // Stored whether or not it is logged: a matching rate clears it, which lets a later
        // mismatch be logged again.
        lastRefreshMismatch_ = check.lastMismatch;
        if (check.log)
            log("display_refresh_mismatch", {{"when", "tick"},
                                             {"requested", second.requestedHz},
                                             {"actual", info.refreshRate}});
    }

    // Complete and blank frames.
    const auto complete = SecondRecords::completeFrames(capture);
    live.capturedPerSec = complete;
    // The current pause state is passed in so that the first complete frame lifts the pause only
    // if it is set.
    const auto blank = TickRules::blankCapture(
        complete, SecondRecords::blankishFrames(capture), second.reconfiguring, blankSeconds_,
        host.pausedReasons().contains(PauseReasons::captureBlank));
    blankSeconds_ = blank.blankSeconds;
    if (blank.addCaptureBlank) host.setPausedReason(true, PauseReasons::captureBlank);
    if (blank.removeCaptureBlank) {
        host.setPausedReason(false, PauseReasons::captureBlank);
        // A key frame can be decoded without earlier frames, so the picture can resume after the
        // pause.
        host.requestKeyframe();
    }

    // Smoothness and the encoder's load.
    const double windowMs = second.windowMs;
    // Read after the encoder and blank steps, so a pause that began in this second already makes
    // it inactive.
    const bool active =
        host.receiverConnected() && host.pausedReasons().empty() && !second.reconfiguring;
    if (smoothness_.noteSmoothness(capture.emitted, capture.callbacks, active, info.refreshRate,
                                   windowMs))
        log("refresh_underrun", {{"hz", info.refreshRate},
                                 {"callbacks", capture.callbacks},
                                 {"seconds", SmoothnessTracker::underrunRun}});

    // Works on a copy, because the record below needs the main encoder's latencies on their own.
    // With {4, 6} from the main encoder and {10} from extra streams, the load is judged on three
    // values.
    std::vector<double> allLatencies = encoded.latenciesMs;
    allLatencies.insert(allLatencies.end(), sent.extraEncodeMs.begin(), sent.extraEncodeMs.end());
    const auto encodeSummary = Stats::summary(allLatencies);
    const std::optional<double> encodeP50 =
        encodeSummary ? std::optional<double>(encodeSummary->p50) : std::nullopt;
    const std::optional<std::int64_t> pixels = second.encoderPixels;
    const JSONValue p50Field = encodeP50 ? JSONValue(*encodeP50) : JSONValue();
    // The detector is fed every second, inactive ones included, and returns a value only when
    // something is to be announced. Without latencies the median is none and is logged as null.
    if (auto change = encoderCongestion_.update(encodeP50, sent.skippedBacklog, active, pixels,
                                                host.outputFps())) {
        // Set before the host sends the session settings, so the new state is already in the live
        // values by then.
        live.encoderBusy = encoderCongestion_.busy();
        host.sendSessionSettings();
        const auto baseline = encoderCongestion_.baselineMs();
        log("encoder_busy", {{"busy", encoderCongestion_.busy()},
                             {"encode_p50_ms", p50Field},
                             {"baseline_ms", baseline ? JSONValue(*baseline) : JSONValue()},
                             {"skipped_backlog", sent.skippedBacklog}});
    }
    const bool wasHolding = busyHold_.holding;
    // Must follow the detector's update, since the hold takes this second's busy state and
    // baseline from it.
    busyHold_.update(encoderCongestion_.busy(), encodeP50, encoderCongestion_.baselineMs(), active,
                     pixels);
    if (busyHold_.holding != wasHolding) {
        log("encoder_busy_rate_hold", {{"on", busyHold_.holding}, {"encode_p50_ms", p50Field}});
        host.busyHoldChanged();
    }

    live.sentPerSec = sent.sentFrames;
    live.mbps = SecondRecords::mbps(sent.sentBytes, windowMs);

    // The footprint is measured only for a second with a phone; the linger record uses the host's
    // figures as they come.
    SecondRecords::MachineFigures machine = host.machineFigures();
    if (host.receiverConnected()) {
        machine.footprintMB = ProcessMemory::footprintMB();
        log("send_second", logFields(SecondRecords::sendSecond(
                               capture, senderFigures(sent, encoded.latenciesMs, encoded.errors),
                               encoded.latenciesMs, windowMs, info.refreshRate, machine)));
    } else {
        log("linger_second",
            logFields(SecondRecords::lingerSecond(
                capture, info.refreshRate, !host.pausedReasons().empty(), windowMs, machine)));
    }
}

}  // namespace duvela
