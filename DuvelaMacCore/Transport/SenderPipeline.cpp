// SenderPipeline: construction, the controls and the statistics of a second.
#include "DuvelaMacCore/Transport/SenderPipeline.h"

#include <utility>

namespace duvela {

// ---- Construction and controls ----

std::shared_ptr<SenderPipeline> SenderPipeline::make(std::shared_ptr<VideoEncoder> first,
                                                     Dependencies dependencies) {
    // The pipeline must belong to a shared_ptr before it is attached or posts work, because
    // weak_from_this gives an empty pointer until then. The constructor is private, which rules
    // out make_shared.
    std::shared_ptr<SenderPipeline> pipeline(new SenderPipeline(first, std::move(dependencies)));
    pipeline->attach(first, 0);
    return pipeline;
}

// Members are built in the order the header declares them, so logger_ is ready when encoders_
// copies it. The hooks reach boxes declared after encoders_, such as keyFrames_ and window_, so
// none of them may run before construction ends.
SenderPipeline::SenderPipeline(std::shared_ptr<VideoEncoder> first, Dependencies d)
    : server_(std::move(d.server)),
      logger_(d.logger ? std::move(d.logger) : RunLogger::disabled("sender")),
      maxInFlight_(d.maxInFlight),
      workQueue_(std::move(d.workQueue)),
      extrasQueue_(std::move(d.extrasQueue)),
      encoders_(std::move(first), std::move(d.makeEncoder), std::move(d.releaseQueue), logger_,
                encoderHooks()),
      packetizer_(d.datagramSize, std::move(d.sessionIDProvider)) {}

SenderPipeline::~SenderPipeline() = default;

// The encoder set reaches the pipeline through these; each holds the pipeline weakly where it
// outlives the call.
EncoderSet::Hooks SenderPipeline::encoderHooks() {
    EncoderSet::Hooks hooks;
    hooks.attachPrimary = [this](const std::shared_ptr<VideoEncoder>& encoder,
                                 std::int64_t generation) { attach(encoder, generation); };
    hooks.attachExtra = [this](const std::shared_ptr<VideoEncoder>& encoder, std::int64_t stream,
                               std::int64_t id) { attachExtra(encoder, stream, id); };
    hooks.primarySwapped = [this](const std::shared_ptr<VideoEncoder>& fresh, double createMs) {
        // A fresh encoder has no earlier pictures to refer to, so the next submission has to be a
        // key frame. It is owed before the owner's callback hears of the swap.
        keyFrames_.withLock([](KeyFrames& k) { k.forced = true; });
        window_.withLock([](SenderSecond& w) { w.encoderSwaps += 1; });
        if (auto callback = onEncoderSwapped_.get()) callback(fresh, createMs);
    };
    hooks.extraAdded = [this](std::int64_t stream) {
        // Only the new stream owes a key frame; the other streams carry on undisturbed.
        keyFrames_.withLock([&](KeyFrames& k) { k.pending.insert(stream); });
    };
    hooks.extrasBroken = [this](std::int64_t count) {
        window_.withLock([&](SenderSecond& s) { s.extraRebuilds += count; });
    };
    hooks.onExtrasQueue = [this](std::function<void(EncoderSet&)> body) {
        std::weak_ptr<SenderPipeline> weak = weak_from_this();
        extrasQueue_->post([weak, body = std::move(body)] {
            // The locked pointer keeps the pipeline, and with it encoders_, alive until the body
            // returns. If the pipeline is already gone, the body is dropped.
            if (auto self = weak.lock()) body(self->encoders_);
        });
    };
    return hooks;
}

void SenderPipeline::log(std::string_view event, LogFields fields) const {
    logger_->log(event, std::move(fields));
}

void SenderPipeline::postWork(std::function<void(SenderPipeline&)> body) {
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    workQueue_->post([weak, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

void SenderPipeline::postWorkAfter(std::uint64_t delayNs,
                                   std::function<void(SenderPipeline&)> body) {
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    workQueue_->postAfter(delayNs, [weak, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

bool SenderPipeline::isPaused() const {
    // The three flags are independent: resume clears only its own, so a held or retired pipeline
    // still reads as paused afterwards.
    return flags_.read([](const Flags& f) { return f.paused || f.held || f.retired; });
}
void SenderPipeline::pause() {
    flags_.withLock([](Flags& f) { f.paused = true; });
}
void SenderPipeline::resume() {
    flags_.withLock([](Flags& f) { f.paused = false; });
}
void SenderPipeline::setHeld(bool held) {
    flags_.withLock([&](Flags& f) { f.held = held; });
}
void SenderPipeline::retire() {
    flags_.withLock([](Flags& f) { f.retired = true; });
}
void SenderPipeline::requestKeyframe() {
    keyFrames_.withLock([](KeyFrames& k) { k.forced = true; });
}

bool SenderPipeline::keyFrameOwed() const {
    // A key frame pending on an extra stream alone doesn't count; stream 0 is the primary.
    return keyFrames_.read([](const KeyFrames& k) { return k.forced || k.pending.contains(0); });
}

void SenderPipeline::requestEncoderRebuild(bool resend) {
    encoders_.requestRebuild();
    if (resend) resendLastFrame(150);
}

void SenderPipeline::setOnEncoderSwapped(OnEncoderSwapped callback) {
    onEncoderSwapped_.set(std::move(callback));
}

void SenderPipeline::setNetworkScale(double factor) {
    // A false result ends the call here, with no rates recomputed. Otherwise the weights are read
    // now, and the rates are applied on the work queue under the encoder set's lock.
    if (!encoders_.setNetworkScale(factor)) return;
    auto weights = encoders_.weights();
    postWork([weights](SenderPipeline& self) {
        auto held = self.encoders_.lock();
        self.encoders_.applyRates(weights, 0.0);
    });
}

void SenderPipeline::dropExtras() {
    {
        // The inner block ends the lock before the retired encoders are flushed, so letting them
        // go doesn't hold up submissions.
        auto held = encoders_.lock();
        encoders_.dropExtras();
    }
    encoders_.flushRetired();
}

// ---- Statistics ----

SenderSecond SenderPipeline::takeSecond() {
    auto weights = encoders_.takeWeights();
    postWork([weights](SenderPipeline& self) {
        auto held = self.encoders_.lock();
        // The 0.1 tolerance spares the encoders a new rate for each small shift in the weights
        // from one second to the next; setNetworkScale passes 0.0 so that its change takes effect
        // at once.
        self.encoders_.applyRates(weights, 0.1);
    });
    std::vector<double> extraMs;
    SenderSecond::StreamLatencies byStream;
    SenderSecond::StreamCounts errors;
    const auto list = encoders_.extras();
    for (const auto& e : list) {
        // Latencies go both into the flat list and under their stream. A stream without any gets
        // no entry, and neither does one without errors.
        EncodeWindow w = e.encoder->takeWindow();
        extraMs.insert(extraMs.end(), w.latenciesMs.begin(), w.latenciesMs.end());
        if (!w.latenciesMs.empty()) {
            auto& slot = byStream[e.stream];
            slot.insert(slot.end(), w.latenciesMs.begin(), w.latenciesMs.end());
        }
        if (w.errors > 0) errors[e.stream] = w.errors;
    }
    // Swapping in an empty second in one step means a count made meanwhile lands in either this
    // second or the next, never in both. The fields gathered above are filled in afterwards, and
    // streams includes the primary: two extras give 3.
    SenderSecond second = window_.exchange(SenderSecond{});
    second.streams = static_cast<std::int64_t>(list.size()) + 1;
    second.extraEncodeMs = std::move(extraMs);
    second.extraEncodeMsByStream = std::move(byStream);
    second.streamErrors = std::move(errors);
    return second;
}

}  // namespace duvela
