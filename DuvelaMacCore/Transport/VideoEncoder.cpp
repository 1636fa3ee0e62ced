/*
 * Wraps one compression session: pictures go in through encode, and each output comes back through
 * handleOutput as an encoded frame or a dropped one. The factory method sets the session up and
 * prepares it before it hands out the encoder. Every submitted frame has an index that stays in a
 * pending set until its output arrives or its submission fails. Counters, error state and
 * statistics windows sit behind locks because submission and output both touch them. The output
 * callback holds the encoder weakly, so frames in flight do not keep it alive.
 */
#include "DuvelaMacCore/Transport/VideoEncoder.h"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"

namespace duvela {

namespace P = platform::SessionProperty;

// Counts every frame, but with latencyOfGoodOnly the latency of a dropped or failed one is left
// out, so that such frames do not distort the measurement. Latencies are stored in milliseconds:
// 12,500,000 ns becomes 12.5.
void EncodeWindow::add(const EncodedFrameRecord& r, bool latencyOfGoodOnly) {
    frames += 1;
    bytes += r.bytes;
    parameterSetBytes += r.parameterSetBytes;
    if (r.keyframe) keyframes += 1;
    if (r.dropped) dropped += 1;
    if (r.status != 0) errors += 1;
    if (!latencyOfGoodOnly || (!r.dropped && r.status == 0))
        latenciesMs.push_back(static_cast<double>(r.latencyNs) / 1'000'000.0);
}

namespace {

// Integers become doubles, which are exact up to 2^53. The last line expects a string, the one
// type left after the three tests.
JSONValue propertyJSON(const platform::PropertyValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    return std::get<std::string>(value);
}

// Text for booleans and strings; a number gives an empty string, so encoderList sends numbers
// through propertyJSON instead.
std::string describe(const platform::PropertyValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return {};
}

// The read of index 0 also supplies the number of sets. A set that cannot be read is skipped and
// the others are kept. The bytes are copied, so the result does not depend on the format
// description staying alive.
std::vector<Bytes> parameterSetsOf(const platform::FormatDescription* format) {
    std::vector<Bytes> sets;
    if (!format) return sets;
    const auto first = format->parameterSetAt(0);
    if (first.status != 0 || first.count == 0) return sets;
    for (std::size_t i = 0; i < first.count; ++i) {
        const auto set = format->parameterSetAt(i);
        if (set.status != 0 || !set.data) continue;
        sets.emplace_back(set.data, set.data + set.size);
    }
    return sets;
}

}  // namespace

// Without a logger a disabled one takes its place, so the methods can log without testing for
// null.
VideoEncoder::VideoEncoder(EncoderConfig config, std::shared_ptr<RunLogger> logger,
                           bool logEachFrame, std::int64_t measureFromIndex)
    : config_(std::move(config)),
      logger_(logger ? std::move(logger) : RunLogger::disabled("encoder")),
      logEachFrame_(logEachFrame),
      measureFromIndex_(measureFromIndex) {}

// Creates the session, writes its properties, prepares it and collects a setup report. The caller
// gets an encoder that is ready for frames or an error with the status of the step that failed.
std::expected<std::shared_ptr<VideoEncoder>, EncoderError> VideoEncoder::make(
    EncoderConfig config, std::shared_ptr<RunLogger> logger, bool logEachFrame, bool measure,
    platform::SessionFactory factory) {
    // The encoder is owned by a shared_ptr from the start because encode hands out
    // weak_from_this(), which is empty without such an owner.
    std::shared_ptr<VideoEncoder> encoder(new VideoEncoder(
        std::move(config), std::move(logger), logEachFrame, measure ? 0 : measuringOff));
    const EncoderConfig& c = encoder->config_;

    platform::SessionRequest request;
    if (c.lowLatency) request.requirements.enableLowLatencyRateControl = true;
    // Forced software wins over required hardware when both are set. With neither, no hardware
    // requirement is written and the choice is left to the session.
    if (c.forceSoftware) {
        request.requirements.enableHardwareAcceleratedVideoEncoder = false;
    } else if (c.requireHardware) {
        request.requirements.requireHardwareAcceleratedVideoEncoder = true;
    }
    request.sourcePixelFormat = platform::PixelFormat::yuv420Video;
    request.width = static_cast<int>(c.width);
    request.height = static_cast<int>(c.height);
    request.codecType = codecType(c.codec);

    // A missing factory is reported as a parameter error through the same path as a failed
    // creation. A zero status without a session also counts as a failure.
    platform::SessionCreation created =
        factory ? factory(request)
                : platform::SessionCreation{platform::CodecStatusCode::parameter, nullptr};
    if (created.status != 0 || !created.session) {
        return std::unexpected(EncoderError::createFailed(created.status));
    }
    encoder->session_ = std::move(created.session);
    platform::CompressionSession& session = *encoder->session_;

    JSONValue::Object setStatus;
    // Keeps the status of each write and does not stop on a failure. A refused property shows in
    // the report, next to the value read back after preparation.
    auto set = [&](std::string_view key, const platform::PropertyValue& value) {
        setStatus[std::string(key)] = session.setProperty(key, value);
    };
    set(P::realTime, true);
    set(P::expectedFrameRate, c.fps);
    set(P::averageBitRate, c.averageBitRate);
    set(P::allowFrameReordering, false);
    // Optional settings are written only if the configuration has them; otherwise the session's
    // default stands and set_status has no entry for the key.
    if (c.prioritizeSpeed) set(P::prioritizeSpeed, true);
    if (c.maxFrameDelayCount) set(P::maxFrameDelayCount, *c.maxFrameDelayCount);
    if (c.baseLayerFrameRateFraction)
        set(P::baseLayerFrameRateFraction, *c.baseLayerFrameRateFraction);
    if (c.maxKeyFrameIntervalDuration)
        set(P::maxKeyFrameIntervalDuration, *c.maxKeyFrameIntervalDuration);
    if (c.probeLTR) set(P::enableLTR, true);

    const std::int32_t prepareStatus = session.prepareToEncodeFrames();

    LogFields& report = encoder->setupReport_;
    report["config"] = c.logDescription();
    report["create_status"] = 0;
    report["set_status"] = std::move(setStatus);
    report["prepare_status"] = prepareStatus;
    // A software encoder serves when no hardware one opens; the read-back below says which.
    report["hardware_required_and_created"] = c.requireHardware && !c.forceSoftware;
    JSONValue::Object readback;
    for (auto key : {P::encoderID, P::usingHardware, P::profileLevel, P::averageBitRate,
                     P::realTime, P::allowFrameReordering, P::maxKeyFrameInterval}) {
        readback[std::string(key)] = encoder->readback(key);
    }
    report["readback"] = std::move(readback);
    // The answer is either the list of names or a status. The list is sorted so that the reports
    // of two runs can be compared directly.
    auto keys = session.supportedPropertyKeys();
    if (auto* list = std::get_if<std::vector<std::string>>(&keys)) {
        std::sort(list->begin(), list->end());
        JSONValue::Array names;
        for (auto& k : *list) names.emplace_back(std::move(k));
        report["supported_keys"] = std::move(names);
    } else {
        report["supported_keys_status"] = std::get<platform::CodecStatus>(keys);
    }

    // The session is invalidated here, and the encoder goes away with the return, so the caller
    // holds nothing to clean up.
    if (prepareStatus != 0) {
        session.invalidate();
        return std::unexpected(EncoderError::prepareFailed(prepareStatus));
    }
    return encoder;
}

// There is no session if creation failed, as the encoder is then destroyed before one was stored.
VideoEncoder::~VideoEncoder() {
    if (session_) session_->invalidate();
}

// The session is invalidated but the pointer stays, so later calls still reach an object, and the
// destructor invalidates it once more.
void VideoEncoder::endSession() {
    ended_ = true;
    if (session_) session_->invalidate();
}

// Submits one picture. Its result arrives through handleOutput; if the submission itself fails,
// onDropped_ is called from here with the same index.
void VideoEncoder::encode(platform::PixelBufferRef pixelBuffer,
                          platform::MediaTime presentationTime, bool forceKeyFrame,
                          std::uint64_t captureNs, std::uint64_t callbackNs) {
    const std::int64_t index = counter_.withLock([](std::int64_t& c) { return c++; });
    // Entered before the submission, because the output may arrive before encodeFrame returns.
    // Inserted afterwards, the index would miss its removal and stay pending for good.
    pending_.withLock([&](auto& p) { p.insert(index); });
    const std::uint64_t submitNs = HostClock::nowNs();
    std::optional<platform::FrameProperties> properties;
    if (forceKeyFrame) properties = platform::FrameProperties{true};
    // The context carries all that the output needs, since the encoder may be gone by then. The
    // logger is shared, so the per-frame log entry can still be written.
    FrameContext context{config_.codec, weak_from_this(), index,    logger_,      captureNs,
                         callbackNs,    forceKeyFrame,    submitNs, logEachFrame_};
    const std::int32_t status =
        session_->encodeFrame(std::move(pixelBuffer), presentationTime, properties,
                              [context](std::int32_t s, std::uint32_t flags,
                                        std::optional<platform::EncodedSample> sample) {
                                  handleOutput(context, s, flags, std::move(sample));
                              });
    // A refused submission is undone here: the index leaves the pending set and the error counters
    // rise. The window gains an error but no frame, as record is not called on this path.
    if (status == 0) return;
    logger_->log("encode_submit_error", {{"i", index}, {"status", status}});
    window_.withLock([](EncodeWindow& w) { w.errors += 1; });
    pending_.withLock([&](auto& p) { p.erase(index); });
    consecutiveErrors_.withLock([](std::int64_t& n) { n += 1; });
    lastError_.set(status);
    if (onDropped_) onDropped_(DroppedFrame{index, forceKeyFrame, status});
}

// Reads size, key-frame state and parameter sets from the sample, then delivers or drops the frame
// if the encoder still exists. It works from the context, so it can also run after the encoder is
// gone.
void VideoEncoder::handleOutput(const FrameContext& context, std::int32_t status,
                                std::uint32_t flags,
                                std::optional<platform::EncodedSample> sample) {
    // Taken first, so the latency does not include the time spent in the owner's callbacks below.
    const std::uint64_t now = HostClock::nowNs();
    std::int64_t bytes = 0;
    std::int64_t parameterSetBytes = 0;
    bool keyframe = false;
    bool droppable = false;
    std::optional<std::vector<Bytes>> parameterSets;
    if (sample) {
        if (sample->data) bytes = static_cast<std::int64_t>(sample->data->size());
        const platform::SampleAttachments* first =
            sample->attachments && !sample->attachments->empty() ? &sample->attachments->front()
                                                                 : nullptr;
        // A sample counts as a key frame unless it is marked as not sync, so one without
        // attachments is a key frame. Droppable needs the opposite proof: an explicit statement
        // that no other frame depends on it.
        keyframe = !first || !first->notSync.value_or(false);
        droppable =
            first && first->isDependedOnByOthers.has_value() && !*first->isDependedOnByOthers;
        if (keyframe) {
            parameterSets = parameterSetsOf(sample->format.get());
            for (const auto& set : *parameterSets)
                parameterSetBytes += static_cast<std::int64_t>(set.size());
        }
    }

    // The strong pointer keeps the encoder alive until the callbacks and the record are done.
    std::shared_ptr<VideoEncoder> encoder = context.encoder.lock();
    if (encoder) {
        encoder->outputs_.withLock([](std::int64_t& n) { n += 1; });
        encoder->pending_.withLock([&](auto& p) { p.erase(context.index); });
        bool delivered = false;
        if (status != 0) {
            encoder->lastError_.set(status);
            // The value before the increase shows whether this error starts a run: three output
            // errors in a row give one log entry. Submission errors raise the same counter, so an
            // output error straight after one is not logged here.
            const std::int64_t before =
                encoder->consecutiveErrors_.withLock([](std::int64_t& n) { return n++; });
            if (before == 0) {
                context.logger->log("encode_output_error",
                                    {{"i", context.index}, {"status", status}});
            }
        } else {
            encoder->consecutiveErrors_.set(0);
            encoder->lastError_.set(std::nullopt);
            // A successful status with no data, or with nobody to take the frame, is not a
            // delivery; it goes to onDropped_ below with status 0.
            if (sample && sample->data && !sample->data->empty() && encoder->onEncoded_) {
                EncodedFrame frame;
                frame.index = context.index;
                // The data is moved out of the sample, which is why its size was read above; the
                // record still needs it.
                frame.data = std::move(*sample->data);
                frame.keyframe = keyframe;
                frame.droppable = droppable;
                frame.parameterSets = std::move(parameterSets);
                frame.codec = context.codec;
                frame.captureNs = context.captureNs;
                frame.callbackNs = context.callbackNs;
                frame.encodedNs = now;
                encoder->onEncoded_(std::move(frame));
                delivered = true;
            }
        }
        // The drop says whether a key frame had been forced, so the owner can see that its request
        // was lost with this frame.
        if (!delivered && encoder->onDropped_)
            encoder->onDropped_(DroppedFrame{context.index, context.forcedKeyFrame, status});
        encoder->record(
            EncodedFrameRecord{context.index, context.submitNs, elapsedNs(now, context.submitNs),
                               bytes, parameterSetBytes, keyframe,
                               (flags & platform::EncodeInfo::frameDropped) != 0, status});
    }
    // Outside the encoder's block, so the entry is written even when the encoder no longer exists.
    if (context.logEachFrame) {
        context.logger->log(
            "encoded",
            {{"i", context.index},
             {"latency_ms", static_cast<double>(elapsedNs(now, context.submitNs)) / 1'000'000.0},
             {"bytes", bytes},
             {"ps_bytes", parameterSetBytes},
             {"key", keyframe},
             {"dropped", (flags & platform::EncodeInfo::frameDropped) != 0},
             {"status", status}});
    }
}

// Every output enters the running window; the measured one takes only indexes above the threshold.
// With a threshold of 0, frame 0 is left out and frame 1 is the first to be measured.
void VideoEncoder::record(const EncodedFrameRecord& r) {
    window_.withLock([&](EncodeWindow& w) { w.add(r, false); });
    if (measureFromIndex_.get() >= r.index) return;
    measured_.withLock([&](EncodeWindow& w) { w.add(r, true); });
}

// The stored value is the rate asked for, kept even if the session refuses it; the returned status
// tells which happened.
std::int32_t VideoEncoder::setBitRate(std::int64_t bitsPerSecond) {
    writtenBitRate_.set(bitsPerSecond);
    return session_->setProperty(P::averageBitRate, bitsPerSecond);
}

void VideoEncoder::completeFrames() {
    session_->completeFrames();
}

// Reads and empties the window in one step, so a frame recorded meanwhile falls into either the
// old window or the new one and is not lost.
EncodeWindow VideoEncoder::takeWindow() {
    return window_.exchange(EncodeWindow{});
}

// Frames submitted whose output has not yet come back.
std::size_t VideoEncoder::pendingCount() const {
    return pending_.read([](const auto& p) { return p.size(); });
}

// The given frame itself does not count: from index 100, measuring begins with 101. Earlier
// measurements are discarded.
void VideoEncoder::startMeasuring(std::int64_t fromIndex) {
    measureFromIndex_.set(fromIndex);
    measured_.set(EncodeWindow{});
}

// Works on a copy of the window, so frames can go on being recorded while the statistics are
// computed.
std::optional<SummaryStats> VideoEncoder::measuredLatency() const {
    const EncodeWindow m = measured_.get();
    return Stats::summary(m.latenciesMs);
}

// A property that cannot be read gives an object with its status instead of a plain value, so the
// report shows the failure and not a made-up value.
JSONValue VideoEncoder::readback(std::string_view key) const {
    const platform::PropertyReading reading = session_->copyProperty(key);
    if (reading.status != 0 || !reading.value) {
        return JSONValue::object({{"status", reading.status}});
    }
    return propertyJSON(*reading.value);
}

JSONValue VideoEncoder::supportedPresets() const {
    return readback(P::supportedPresets);
}

// Numbers stay numbers in the list, while booleans become the text "true" or "false" and strings
// are passed on as they are.
JSONValue::Array VideoEncoder::encoderList(VideoCodec codec) {
    JSONValue::Array list;
    for (const auto& entry : platform::videoEncoderList(codecType(codec))) {
        JSONValue::Object object;
        for (const auto& [name, value] : entry) {
            const bool numeric = std::holds_alternative<std::int64_t>(value) ||
                                 std::holds_alternative<double>(value);
            object[name] = numeric ? propertyJSON(value) : JSONValue(describe(value));
        }
        list.emplace_back(std::move(object));
    }
    return list;
}

}  // namespace duvela
