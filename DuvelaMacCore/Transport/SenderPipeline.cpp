// SenderPipeline: construction, the controls, the readers, the rate rules shared by intake and
// extras, and the statistics of a second.
#include "DuvelaMacCore/Transport/SenderPipeline.h"

#include <algorithm>
#include <utility>

namespace duvela {

// ---- Construction and controls ----

std::shared_ptr<SenderPipeline> SenderPipeline::make(std::shared_ptr<VideoEncoder> first,
                                                     Dependencies dependencies) {
    std::shared_ptr<SenderPipeline> pipeline(new SenderPipeline(first, std::move(dependencies)));
    pipeline->attach(first, 0);
    return pipeline;
}

SenderPipeline::SenderPipeline(std::shared_ptr<VideoEncoder> first, Dependencies d)
    : slot_(EncoderSlot{std::move(first), 0}),
      makeEncoder_(std::move(d.makeEncoder)),
      server_(std::move(d.server)),
      logger_(d.logger ? std::move(d.logger) : RunLogger::disabled("sender")),
      datagramSize_(d.datagramSize),
      sessionIDProvider_(d.sessionIDProvider ? std::move(d.sessionIDProvider)
                                             : [] { return std::uint32_t{0}; }),
      maxInFlight_(d.maxInFlight),
      workQueue_(std::move(d.workQueue)),
      retiredEncoders_(DeferredRelease<VideoEncoder>::make(std::move(d.releaseQueue))),
      extrasQueue_(std::move(d.extrasQueue)) {}

SenderPipeline::~SenderPipeline() {
    tailTimer_.withLock([](TailTimer& t) { t.timer.cancel(); });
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
    return pausedFlag_.get() || heldFlag_.get() || retiredFlag_.get();
}
void SenderPipeline::pause() {
    pausedFlag_.set(true);
}
void SenderPipeline::resume() {
    pausedFlag_.set(false);
}
void SenderPipeline::setHeld(bool held) {
    heldFlag_.set(held);
}
void SenderPipeline::retire() {
    retiredFlag_.set(true);
}
void SenderPipeline::requestKeyframe() {
    forceKeyframe_.set(true);
}

void SenderPipeline::requestEncoderRebuild(bool resend) {
    rebuildRequests_.withLock([](EncoderRebuildRequests& r) { r.requested += 1; });
    if (resend) resendLastFrame(150);
}

std::shared_ptr<VideoEncoder> SenderPipeline::currentEncoder() const {
    return slot_.read([](const EncoderSlot& s) { return s.encoder; });
}

std::int64_t SenderPipeline::generation() const {
    return slot_.read([](const EncoderSlot& s) { return s.generation; });
}

double SenderPipeline::networkScale() const {
    return networkScale_.get();
}

bool SenderPipeline::resizeKeepsFailing() const {
    return resizeFailures_.get() > 2;
}

void SenderPipeline::setOnEncoderSwapped(OnEncoderSwapped callback) {
    onEncoderSwapped_.set(std::move(callback));
}

std::int64_t SenderPipeline::scaledBitRate(std::int64_t base, std::int64_t width,
                                           std::int64_t height) {
    const double area = static_cast<double>(width * height) / 3'208'272.0;
    return static_cast<std::int64_t>(static_cast<double>(base) *
                                     std::min(std::max(area, 1.0), 2.0));
}

std::int64_t SenderPipeline::primaryRate(const VideoEncoder& encoder) const {
    return static_cast<std::int64_t>(static_cast<double>(encoder.config().averageBitRate) *
                                     networkScale_.get());
}

bool SenderPipeline::isRebuildStatus(std::int32_t status) {
    return status == -12903 || status == -12912;
}

void SenderPipeline::setNetworkScale(double factor) {
    const double s = std::min(std::max(factor, 0.05), 1.0);
    const double old = networkScale_.exchange(s);
    if (old == s) return;
    auto weights = sentByStream_.get();
    postWork([weights](SenderPipeline& self) {
        std::lock_guard lock(self.encodeLock_);
        self.applyRates(weights, 0.0);
    });
}

// ---- Statistics ----

SenderSecond SenderPipeline::takeSecond() {
    auto weights = sentByStream_.exchange({});
    postWork([weights](SenderPipeline& self) {
        std::lock_guard lock(self.encodeLock_);
        self.applyRates(weights, 0.1);
    });
    std::vector<double> extraMs;
    SenderSecond::StreamLatencies byStream;
    SenderSecond::StreamCounts errors;
    const auto list = extras_.get();
    for (const auto& e : list) {
        EncodeWindow w = e.encoder->takeWindow();
        extraMs.insert(extraMs.end(), w.latenciesMs.begin(), w.latenciesMs.end());
        if (!w.latenciesMs.empty()) {
            auto& slot = byStream[e.stream];
            slot.insert(slot.end(), w.latenciesMs.begin(), w.latenciesMs.end());
        }
        if (w.errors > 0) errors[e.stream] = w.errors;
    }
    SenderSecond second = window_.exchange(SenderSecond{});
    second.streams = static_cast<std::int64_t>(list.size()) + 1;
    second.extraEncodeMs = std::move(extraMs);
    second.extraEncodeMsByStream = std::move(byStream);
    second.streamErrors = std::move(errors);
    return second;
}

}  // namespace duvela
