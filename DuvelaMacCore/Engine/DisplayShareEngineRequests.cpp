// The phone's requests and reports that reach the engine's settings and chain (its geometry, its
// settings, its statistics, events and frame reports), the quality and placement settings both
// sides change, and the output-rate policy with its smoothness figures. The requests about the
// phone alone are its session's.
#include <algorithm>
#include <cmath>

#include "DuvelaMacCore/Diagnostics/SystemInfo.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/OutputRateRules.h"
#include "DuvelaMacCore/Engine/ReceiverReport.h"
#include "DuvelaMacCore/Engine/ReceiverRequests.h"
#include "DuvelaMacCore/Engine/SecondRecords.h"
#include "DuvelaProtocol/JSONCoding.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {

namespace {

// setUserPaused passes its own 150 to resendLastFrame, so a change here does not reach that call.
constexpr double resendIdleLimitMs = 150;

std::string textSizeName(TextSizePreference size) {
    return std::string(json::enumName(size));
}

// The run log's name for who made a change.
std::string causeName(SettingsCause cause) {
    return cause == SettingsCause::phone ? "receiver" : "mac";
}

}  // namespace

// MARK: geometry and pointer scale

void DisplayShareEngine::handleDisplayGeometry(const DisplayGeometryMessage& message) {
    const auto asked = message.textSize;
    bool decided = false;
    // A size chosen on the machine while no phone was there wins over one geometry message; the
    // flag is cleared at once, so later messages may change the size again. The exception is
    // native on a phone that cannot read it: then the phone's own size, if it names one, is taken
    // below.
    if (macTextSizePending_) {
        macTextSizePending_ = false;
        const bool phoneCannotShowNative =
            textSize_ == TextSizePreference::native && !live_.receiverReadsNative;
        if (!phoneCannotShowNative) {
            decided = true;
            log("engine_text_size_kept",
                {{"text_size", textSizeName(textSize_)},
                 {"receiver", asked ? JSONValue(textSizeName(*asked)) : JSONValue()}});
            // A phone that already asks for the kept size needs no answer; one that asks for
            // another, or names none, is told.
            if (!asked || *asked != textSize_) sendSessionSettings();
        }
    }
    if (!decided && asked && *asked != textSize_) {
        textSize_ = *asked;
        log("engine_text_size", {{"text_size", textSizeName(textSize_)}, {"by", "receiver"}});
    }
    live_.textSize = textSize_;
    session_->noteGeometry(message);
    // Cleared before the chain is tested, so without a follower the map is empty and not left over
    // from an earlier geometry.
    live_.textSizeModes.clear();
    if (chain_ && chain_->follower) {
        for (const auto size : allTextSizePreferences) {
            // Each size is tried on a copy; the message handed to the follower below keeps the
            // size the phone sent.
            auto asSize = message;
            asSize.textSize = size;
            live_.textSizeModes[size] = chain_->follower->targetLogicalSize(asSize);
        }
        chain_->follower->handleGeometry(message);
    }
    notifyChange();
}

// MARK: settings from the phone, quality and placement

void DisplayShareEngine::applyReceiverSettings(const SessionSettingsMessage& message) {
    // A field the phone left out, or a side with no matching placement, leaves the machine's
    // setting as it is.
    if (message.quality) setQuality(*message.quality, SettingsCause::phone);
    if (auto side = ReceiverRequests::placementForMacSide(message.macSide))
        setPlacement(*side, SettingsCause::phone);
}

void DisplayShareEngine::setQuality(StreamQuality quality, SettingsCause cause) {
    if (quality == quality_) {
        // A phone that asks for the current quality still gets the settings as its answer; the
        // same choice made on the machine ends silently.
        if (cause == SettingsCause::phone) sendSessionSettings();
        return;
    }
    quality_ = quality;
    const auto rate = bitrate(quality);
    // Stored before the rebuild is requested, so the box no longer holds the old rate when the
    // encoder is renewed.
    bitrateBox_->set(rate);
    if (auto pipeline = pipelineBox_->get()) pipeline->requestEncoderRebuild(true);
    log("engine_quality", {{"quality", std::string(json::enumName(quality))},
                           {"bitrate", rate},
                           {"by", causeName(cause)}});
    sendSessionSettings();
    notifyChange();
}

void DisplayShareEngine::setPlacement(std::optional<PhonePlacement> placement,
                                      SettingsCause cause) {
    placement_ = placement;
    log("engine_placement",
        {{"placement", placement ? JSONValue(std::string(rawValue(*placement))) : JSONValue()},
         {"by", causeName(cause)}});
    if (chain_) {
        // The ID is taken now, so the posted call names the display that was current at the time
        // of the change, even if another chain has replaced it since.
        const std::uint32_t displayID = chain_->displayID();
        onMain([displayID](DisplayShareEngine& e) {
            e.builder_->applyPlacement(displayID, nullptr, nullptr);
        });
    }
    notifyChange();
}

// MARK: statistics, events and frame reports (server queue)

void DisplayShareEngine::handleReceiverStats(const StatsTargets& to,
                                             const ReceiverStatsMessage& message) {
    // This runs on the server queue, so it works only through the targets; whatever touches the
    // engine goes through post below. From here on the checked copy is used, not the raw message.
    const auto stats = ReceiverReport::checked(message);
    to.logger->log("receiver_report", logFields(ReceiverReport::fields(stats)));

    const auto report = ReceiverReport::rateReport(stats);
    // Stays empty while there is no pipeline or no encoder, and the rate controller is given that
    // emptiness.
    std::optional<std::int64_t> configured;
    if (auto pipeline = to.pipeline->get())
        if (auto encoder = pipeline->currentEncoder())
            configured = encoder->config().averageBitRate;
    struct Outcome {
        std::optional<NetworkRateController::Change> change;
        double scale = 1;
        std::int64_t cutStreak = 0;
    };
    // The update, scale and streak are taken under one lock, so that all three belong to the same
    // report.
    const auto outcome = to.networkRate->withLock([&](NetworkRateController& c) {
        return Outcome{c.update(report, configured), c.scale(), c.cutStreak()};
    });

    // Hops to the main queue with a weak engine; the body is dropped if the engine has gone.
    const auto post = [&to](std::function<void(DisplayShareEngine&)> body) {
        to.main->post([weak = to.engine, body = std::move(body)] {
            if (auto e = weak.lock()) body(*e);
        });
    };
    // Being stuck at the floor counts as a change but is only logged: the pipeline keeps its scale
    // and no notice is posted.
    if (outcome.change &&
        std::holds_alternative<NetworkRateController::StuckAtFloor>(*outcome.change)) {
        to.logger->log("network_rate_floor", logFields(ReceiverReport::networkRateFloor(
                                                 outcome.scale, configured, report)));
    } else if (outcome.change) {
        const auto* lowered = std::get_if<NetworkRateController::Lowered>(&*outcome.change);
        const auto* raised = std::get_if<NetworkRateController::Raised>(&*outcome.change);
        if (auto pipeline = to.pipeline->get()) {
            // Set before the key frame is requested, so that the frame goes out at the raised
            // rate.
            pipeline->setNetworkScale(outcome.scale);
            if (raised && raised->idle) {
                // A phone that measured nothing gets a fresh key frame at the raised rate.
                pipeline->requestKeyframe();
                pipeline->resendLastFrame(resendIdleLimitMs);
            }
        }
        // Read afresh instead of reusing outcome.scale, so the notice follows the controller's
        // latest value.
        const double scale =
            to.networkRate->read([](const NetworkRateController& c) { return c.scale(); });
        // The small tolerance lets rounding pass as full rate: 0.9999995 is not reduced, 0.9 is.
        post([reduced = scale < 0.999999](DisplayShareEngine& e) {
            e.session_->noteNetworkReduced(reduced);
        });
        const std::string reason =
            lowered ? lowered->reason : (raised && raised->idle ? "idle" : "calm");
        to.logger->log("network_rate", logFields(ReceiverReport::networkRate(
                                           outcome.scale, reason, report, outcome.cutStreak)));
        // A lowering with a streak of 1 posts nothing; from 2 on, with the machine on Wi-Fi, the
        // congestion notice follows. A raise never posts it.
        if (lowered && outcome.cutStreak >= 2 && to.macOnWiFi->get())
            post([](DisplayShareEngine& e) { e.session_->noteWiFiCongested(); });
    }
    // Posted for every report, with or without a rate change, and after the network notices above.
    post([stats](DisplayShareEngine& e) { e.applyReceiverStats(stats); });
}

void DisplayShareEngine::applyReceiverStats(const ReceiverStatsMessage& stats) {
    const auto values = ReceiverReport::liveValues(stats);
    // The live values are updated on each report, but the interface is notified from here only
    // when a notice changed; the rate policy sends its own notifications.
    const bool noticeChanged = ReceiverReport::apply(live_, values, session_->present());
    applyOutputRatePolicy(stats.smoothDisplay, stats.lowPowerMode);
    if (noticeChanged) notifyChange();
}

void DisplayShareEngine::handleReceiverEvent(const StatsTargets& to,
                                             const ReceiverEventMessage& event) {
    // Every event is logged, whatever its name; only the one below also changes the engine.
    to.logger->log("remote_event", logFields(ReceiverReport::remoteEvent(event)));
    // The phone gave up waiting for the video path.
    if (event.name == "video_timeout")
        to.main->post([weak = to.engine] {
            if (auto e = weak.lock()) {
                e->live_.videoPathFailedAt = e->now();
                e->notifyChange();
            }
        });
}

void DisplayShareEngine::logFrameReports(const std::shared_ptr<RunLogger>& logger,
                                         const std::vector<FrameReport>& reports) {
    for (const auto& report : reports)
        logger->log("remote_decoded", logFields(ReceiverReport::remoteDecoded(report)));
}

// MARK: output rate and smoothness

void DisplayShareEngine::applyOutputRatePolicy(std::optional<bool> smooth,
                                               std::optional<bool> lowPower) {
    if (!chain_ || !server_ || !session_->present()) return;
    // Remembered so that noteActualRefresh can run the policy again without waiting for the next
    // report.
    session_->noteRateInputs({smooth, lowPower});
    // The local copy keeps this one chain alive and the same throughout the calls below.
    const auto chain = chain_;

    OutputRateRules::Facts facts;
    facts.smooth = smooth;
    facts.lowPower = lowPower;
    facts.macLowPower = lowPowerMode();
    facts.receiverHot = session_->receiverHot(live_.receiverThermal);
    const std::string_view macThermal = SystemInfo::thermalStateName(macThermalState());
    facts.macHot = session_->macHot(macThermal);
    facts.supportsHighRate = server_->receiverHasFeature(ProtocolFeature::highFrameRate);
    facts.actualHz = chain->actualHz;
    // A chain without a session counts as 60 Hz.
    facts.requestedHz = chain->session ? chain->session->refreshRate() : 60.0;
    facts.configuredRefreshHz = displayRefresh();
    facts.chainNote = chain->refreshNote;
    facts.encoderBusy = ticks_.busyHolding();
    // A stream configured below 60 fps stays at its rate: the policy only chooses 60 or 120.
    auto choice = OutputRateRules::choose(facts);
    // With options_.fps at 30, a choice of 60 becomes 30; with 120, the choice is left alone.
    if (options_.fps < 60) choice.fps = std::min<std::int64_t>(choice.fps, options_.fps);

    // The limit is published by itself, because it can change while the frame rate stays the same
    // and the function returns further down.
    if (choice.limit != live_.outputLimit) {
        live_.outputLimit = choice.limit;
        sendSessionSettings();
        notifyChange();
    }
    // Swapping under the lock yields exactly the value that was replaced, which the comparison
    // below relies on.
    const std::int64_t previous =
        outputFpsBox_->withLock([&](std::int64_t& fps) { return std::exchange(fps, choice.fps); });
    const auto captureLimit = chain->capturer->outputLimit();
    const std::optional<long long> wanted =
        choice.captureLimit ? std::optional<long long>(*choice.captureLimit) : std::nullopt;
    // Done before the early return, since the capture limit can change even when the frame rate
    // does not.
    if (wanted != captureLimit) chain->capturer->setOutputLimit(wanted);
    if (choice.fps == previous) return;
    if (choice.fps > 60) chain->pipeline->setDesiredStreams(1);
    chain->pipeline->requestEncoderRebuild(false);
    // Must be set before the settings are sent, because the message is built from live_.
    live_.outputFps = choice.fps;
    sendSessionSettings();
    log("output_fps",
        logFields(OutputRateRules::outputFpsRecord(choice, previous, facts, macThermal)));
    notifyChange();
}

void DisplayShareEngine::noteActualRefresh(const std::shared_ptr<Chain>& chain, double hz) {
    // The measured rate is stored on the chain it was taken from, even if that chain is not the
    // engine's current one. The policy runs again only for the current chain, and only once a
    // phone has reported its inputs.
    if (!chain || !RefreshPlan::takesMeasurement(chain->actualHz, hz)) return;
    chain->actualHz = hz;
    const auto& inputs = session_->rateInputs();
    if (chain == chain_ && inputs) applyOutputRatePolicy(inputs->smooth, inputs->lowPower);
}

}  // namespace duvela
