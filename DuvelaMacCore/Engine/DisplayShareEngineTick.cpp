// The engine's once-a-second work, run by the timer that start() arms: the server's silence and
// device checks, the injectors' periodic work, the Wi-Fi check every tenth second and, while a
// chain exists, one second of capture, sender and encoder statistics: the encoder's availability
// and load, the refresh-rate checks, the blank-capture pause, the smoothness sample, the busy rate
// hold, the stream count, the published rates and one record per second.
#include <algorithm>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/CPUSampler.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaCommon/Stats.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Diagnostics/SystemInfo.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/SecondRecords.h"
#include "DuvelaMacCore/Engine/TickRules.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {

namespace {

constexpr double silenceLimitSeconds = 3.0;
constexpr std::int64_t wifiCheckEveryTicks = 10;
constexpr std::int64_t screenInfoEveryTicks = 5;
constexpr std::int64_t multiStreamCount = 3;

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

std::int64_t DisplayShareEngine::macThermalState() const {
    return services_.systemFacts ? services_.systemFacts->thermalState() : -1;
}

void DisplayShareEngine::tick() {
    const auto nowNs = HostClock::nowNs();
    const auto elapsed = elapsedNs(nowNs, lastTickNs_);
    lastTickNs_ = nowNs;
    if (!server_) return;

    server_->checkSilence(silenceLimitSeconds);
    server_->tick();

    if (receiverPresent_ && acceptPointerInput_ && pointer_->refreshPermission()) {
        const bool permitted = pointer_->permitted();
        log("engine_pointer_permission", {{"permitted", permitted}});
        live_.pointerPermitted = permitted;
        if (permitted) live_.pointerDeniedAt.reset();
        sendSessionSettings();
        notifyChange();
    }

    pointer_->tick();
    keyboard_->logSummary();

    if (receiverPresent_ && ++wifiCheckTicks_ >= wifiCheckEveryTicks) {
        wifiCheckTicks_ = 0;
        checkWiFi();
    }

    if (!chain_) return;
    tickChain(chain_, elapsed);
}

void DisplayShareEngine::tickChain(const std::shared_ptr<Chain>& chain, std::uint64_t elapsed) {
    const CaptureWindow capture = chain->capturer->takeWindow();
    const SenderSecond sent = chain->pipeline->takeSecond();
    const auto encoder = chain->pipeline->currentEncoder();
    const EncodeWindow encoded = encoder ? encoder->takeWindow() : EncodeWindow{};
    const bool resizeKeepsFailing = chain->pipeline->resizeKeepsFailing();
    const std::int64_t resizeFailures =
        resizeKeepsFailing ? TickRules::unavailableAfterFailures : 0;

    // The encoder's availability.
    if (auto change = TickRules::encoderAvailabilityChange(resizeFailures,
                                                           live_.encoderStoppedSince.has_value())) {
        log("encoder_unavailable", {{"on", *change}});
        if (*change) {
            live_.encoderStoppedSince = now();
            setPausedReason(true, PauseReasons::encoderStopped);
        } else {
            live_.encoderStoppedSince.reset();
            setPausedReason(false, PauseReasons::encoderStopped);
            chain->pipeline->requestKeyframe();
        }
    }
    if (TickRules::needsKeepalive(capture.callbacks, userPaused_, resizeFailures))
        server_->sendKeepalive();

    // The display's mode and refresh rate.
    const std::uint32_t displayID = chain->displayID();
    const DisplayInfo info = DisplayProbe::info(*services_.displays, displayID);
    if (info.modeWidth > 0) {
        live_.mode = LogicalSize{info.modeWidth, info.modeHeight};
        updatePointerScale();
    }
    if (++screenInfoTicks_ % screenInfoEveryTicks == 0) logScreenInfo(displayID);
    if (info.refreshRate > 0) {
        live_.refreshHz = info.refreshRate;
        noteActualRefresh(chain, info.refreshRate);
        const double requested = chain->session->refreshRate();
        const auto check =
            TickRules::refreshCheck(info.refreshRate, requested, lastRefreshMismatch_);
        lastRefreshMismatch_ = check.lastMismatch;
        if (check.log)
            log("display_refresh_mismatch",
                {{"when", "tick"}, {"requested", requested}, {"actual", info.refreshRate}});
    }

    // Complete and blank frames.
    const auto complete = SecondRecords::completeFrames(capture);
    live_.capturedPerSec = complete;
    if (complete >= 1) completeSinceWake_ = true;
    const bool reconfiguring = chain->capturer->reconfiguring();
    const auto blank =
        TickRules::blankCapture(complete, SecondRecords::blankishFrames(capture), reconfiguring,
                                blankSeconds_, pausedReasons_.contains(PauseReasons::captureBlank));
    blankSeconds_ = blank.blankSeconds;
    if (blank.addCaptureBlank) setPausedReason(true, PauseReasons::captureBlank);
    if (blank.removeCaptureBlank) {
        setPausedReason(false, PauseReasons::captureBlank);
        chain->pipeline->requestKeyframe();
    }

    // Smoothness and the encoder's load. A chain may have been replaced by what the pause
    // reasons set off, so the rest reads this chain's parts only.
    const double windowMs = static_cast<double>(elapsed) / 1e6;
    const bool active = server_->hasReceiver() && pausedReasons_.empty() && !reconfiguring;
    noteSmoothness(capture.emitted, capture.callbacks, active, info.refreshRate, windowMs);

    std::vector<double> allLatencies = encoded.latenciesMs;
    allLatencies.insert(allLatencies.end(), sent.extraEncodeMs.begin(), sent.extraEncodeMs.end());
    const auto encodeSummary = Stats::summary(allLatencies);
    const std::optional<double> encodeP50 =
        encodeSummary ? std::optional<double>(encodeSummary->p50) : std::nullopt;
    const std::optional<std::int64_t> pixels =
        encoder ? std::optional<std::int64_t>(encoder->config().width * encoder->config().height)
                : std::nullopt;
    const JSONValue p50Field = encodeP50 ? JSONValue(*encodeP50) : JSONValue();
    if (auto change = encoderCongestion_.update(encodeP50, sent.skippedBacklog, active, pixels,
                                                outputFpsBox_->get())) {
        live_.encoderBusy = encoderCongestion_.busy();
        sendSessionSettings();
        const auto baseline = encoderCongestion_.baselineMs();
        log("encoder_busy", {{"busy", encoderCongestion_.busy()},
                             {"encode_p50_ms", p50Field},
                             {"baseline_ms", baseline ? JSONValue(*baseline) : JSONValue()},
                             {"skipped_backlog", sent.skippedBacklog}});
    }
    const bool wasHolding = busyHold_.holding;
    busyHold_.update(encoderCongestion_.busy(), encodeP50, encoderCongestion_.baselineMs(), active,
                     pixels);
    if (busyHold_.holding != wasHolding) {
        log("encoder_busy_rate_hold", {{"on", busyHold_.holding}, {"encode_p50_ms", p50Field}});
        if (receiverRateInputs_ && chain == chain_)
            applyOutputRatePolicy(receiverRateInputs_->first, receiverRateInputs_->second);
    }

    // One stream at 120 fps; several at 60 when the phone and the options allow them.
    const bool manyStreams = outputFpsBox_->get() <= 60 && options_.multiStream &&
                             server_->receiverHasFeature(ProtocolFeature::multiStream);
    chain->pipeline->setDesiredStreams(manyStreams ? multiStreamCount : 1);

    live_.sentPerSec = sent.sentFrames;
    live_.mbps = SecondRecords::mbps(sent.sentBytes, windowMs);

    SecondRecords::MachineFigures machine;
    machine.cpuPct = cpu_.sample();
    machine.gpuWarmup = warmer_->isRunning();
    if (auto& facts = services_.systemFacts) {
        machine.thermalState = facts->thermalState();
        machine.gpuPct = SystemInfo::gpuUtilization(*facts);
        if (auto battery = SystemInfo::battery(*facts)) machine.battery = battery->logFields();
    }
    if (server_->hasReceiver()) {
        machine.footprintMB = ProcessMemory::footprintMB();
        log("send_second", logFields(SecondRecords::sendSecond(
                               capture, senderFigures(sent, encoded.latenciesMs, encoded.errors),
                               encoded.latenciesMs, windowMs, info.refreshRate, machine)));
    } else {
        log("linger_second",
            logFields(SecondRecords::lingerSecond(capture, info.refreshRate,
                                                  !pausedReasons_.empty(), windowMs, machine)));
    }
    notifyChange();
}

}  // namespace duvela
