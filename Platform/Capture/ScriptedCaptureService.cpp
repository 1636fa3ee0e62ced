/*
 * Plays a capture service from a script, so that a test decides how each request ends and when
 * frames arrive. The service hands out streams and keeps them; a stream counts each call, then
 * answers it at once or parks the completion for the test to take. Samples travel through the
 * queue given with the output, while a stop report goes straight to the delegate. Each object
 * guards its state with its own mutex and releases it before running a completion, delegate or
 * hook, because these may call back in and the mutex is not recursive.
 */
#include "Platform/Capture/ScriptedCaptureService.h"

#include "Platform/Runtime/ClockSource.h"

#include <time.h>

#include <utility>

namespace duvela::platform {

namespace {

// The test's virtual clock where one is installed, so that frames carry its time.
std::uint64_t nowNs() {
    if (auto* source = installedClockSource()) return source->nowNs();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying so that the sum is formed in 64 bits: 2 s and 5 ns give
    // 2,000,000,005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

ScriptedCaptureStream::ScriptedCaptureStream(CaptureDisplay display,
                                             StreamConfiguration configuration,
                                             std::weak_ptr<CaptureStreamOutput> delegate)
    : display_(display), configuration_(configuration), delegate_(std::move(delegate)) {}

std::expected<void, CaptureServiceError> ScriptedCaptureStream::addOutput(
    std::weak_ptr<CaptureStreamOutput> output, CaptureQueuePost sampleQueue) {
    std::lock_guard lock(mutex_);
    // Checked before anything is stored, so a scripted failure leaves the earlier output, its
    // queue and the count as they were.
    if (failAddOutput) return std::unexpected(scriptedError);
    output_ = std::move(output);
    post_ = std::move(sampleQueue);
    ++record_.outputsAdded;
    return {};
}

std::expected<void, CaptureServiceError> ScriptedCaptureStream::removeOutput() {
    std::lock_guard lock(mutex_);
    // Only the output goes; the queue stays, and deliver refuses because the reset pointer counts
    // as expired. Samples already posted carry their own weak pointer and can still arrive.
    output_.reset();
    ++record_.outputsRemoved;
    return {};
}

// Must be called without the mutex: the hold case locks it, and the other two run the caller's
// completion. Each slot keeps one completion, so holding a second before the first is taken
// replaces it.
void ScriptedCaptureStream::reply(ScriptedReply how, CaptureCompletion& completion,
                                  CaptureCompletion& held) {
    switch (how) {
        case ScriptedReply::succeed:
            completion({});
            break;
        case ScriptedReply::fail:
            completion(std::unexpected(scriptedError));
            break;
        case ScriptedReply::hold: {
            std::lock_guard lock(mutex_);
            held = std::move(completion);
            break;
        }
    }
}

void ScriptedCaptureStream::startCapture(CaptureCompletion completion) {
    // The wrapper marks the stream as running only when the start succeeds, even if the test
    // completes a held start much later. It refers to the stream by plain pointer, so a held start
    // must be called while the stream exists.
    CaptureCompletion wrapped = [this, completion = std::move(completion)](auto result) {
        if (result) {
            std::lock_guard lock(mutex_);
            record_.running = true;
        }
        completion(result);
    };
    {
        std::lock_guard lock(mutex_);
        ++record_.starts;
    }
    reply(startReply, wrapped, heldStart_);
}

void ScriptedCaptureStream::stopCapture(CaptureCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        ++record_.stops;
        // Cleared on the request itself, whatever the reply: a stop that fails or is held also
        // ends the full frames.
        record_.running = false;
    }
    reply(stopReply, completion, heldStop_);
}

void ScriptedCaptureStream::updateContentFilter(const CaptureDisplay& display,
                                                CaptureCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        ++record_.filterUpdates;
        // The new display is taken only under an immediate success. Under hold it stays the old
        // one, even if the test later completes the update with success.
        if (updateReply == ScriptedReply::succeed) display_ = display;
    }
    reply(updateReply, completion, heldUpdate_);
}

void ScriptedCaptureStream::updateConfiguration(const StreamConfiguration& configuration,
                                                CaptureCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        ++record_.configurationUpdates;
        if (updateReply == ScriptedReply::succeed) configuration_ = configuration;
    }
    // Shares its held slot with the filter update, so of two held updates only the later can be
    // taken.
    reply(updateReply, completion, heldUpdate_);
}

StreamConfiguration ScriptedCaptureStream::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

void ScriptedCaptureStream::requestFullFrame() {
    StreamConfiguration cfg;
    bool running = false;
    {
        std::lock_guard lock(mutex_);
        ++record_.fullFrameRequests;
        // Copied under the lock, which must be released before the end of this method because
        // deliver locks the same mutex.
        cfg = configuration_;
        running = record_.running;
    }
    if (!running || cfg.width <= 0 || cfg.height <= 0 || !PixelFormat::isSupported(cfg.pixelFormat))
        return;
    // One clock reading serves both the display ticks and the presentation time, so the two agree
    // exactly.
    const std::uint64_t now = nowNs();
    CaptureSample sample;
    CaptureFrameInfo info;
    info.status = FrameStatus::complete;
    info.displayTicks = now;
    info.dirtyRects = std::vector<std::optional<PixelRect>>{PixelRect{0, 0, cfg.width, cfg.height}};
    sample.info = std::move(info);
    sample.image = std::make_shared<PixelBuffer>(cfg.pixelFormat, cfg.width, cfg.height,
                                                 std::vector<std::uint8_t>{});
    sample.pts = MediaTime{static_cast<long long>(now), 1'000'000'000, 1, 0};
    deliver(std::move(sample));
}

CaptureCompletion ScriptedCaptureStream::takeHeldStart() {
    std::lock_guard lock(mutex_);
    // Emptying the slot lets a held completion be taken once; a further take gives an empty
    // function, which must not be called.
    return std::exchange(heldStart_, nullptr);
}

CaptureCompletion ScriptedCaptureStream::takeHeldStop() {
    std::lock_guard lock(mutex_);
    return std::exchange(heldStop_, nullptr);
}

CaptureCompletion ScriptedCaptureStream::takeHeldUpdate() {
    std::lock_guard lock(mutex_);
    return std::exchange(heldUpdate_, nullptr);
}

bool ScriptedCaptureStream::deliver(CaptureSample sample) {
    CaptureQueuePost post;
    std::weak_ptr<CaptureStreamOutput> output;
    {
        std::lock_guard lock(mutex_);
        post = post_;
        output = output_;
    }
    // Also false before the first addOutput, since a default weak pointer is expired.
    if (!post || output.expired()) return false;
    // True means posted, not received: the output is looked up again when the queue runs the task,
    // and a sample whose output has gone by then is dropped. The task holds the stream by plain
    // pointer, so the stream must outlive it.
    post([this, output, sample = std::move(sample)] {
        if (auto o = output.lock()) o->streamDidOutputSample(*this, sample);
    });
    return true;
}

void ScriptedCaptureStream::reportStop(const CaptureServiceError& error) {
    std::shared_ptr<CaptureStreamOutput> delegate;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the delegate hears of the stop, so a delegate that asks for the record
        // already sees the stream stopped.
        record_.running = false;
        delegate = delegate_.lock();
    }
    if (delegate) delegate->streamDidStop(*this, error);
}

ScriptedCaptureStream::Record ScriptedCaptureStream::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

CaptureDisplay ScriptedCaptureStream::display() const {
    std::lock_guard lock(mutex_);
    return display_;
}

void ScriptedCaptureService::shareableContent(ShareableContentCompletion completion) {
    ContentReply how = ContentReply::displays;
    ShareableContent content;
    {
        std::lock_guard lock(mutex_);
        ++queries_;
        // A held query uses up its scripted reply too. With hold and error queued, the first query
        // waits, the second fails and the third gets the displays.
        if (!replies_.empty()) {
            how = replies_.front();
            replies_.pop_front();
        }
        content.displays = displays_;
        if (how == ContentReply::hold) {
            held_.push_back(std::move(completion));
            return;
        }
    }
    if (how == ContentReply::error)
        completion(std::nullopt, CaptureServiceError{"scripted", 2, "content query failed"});
    else if (how == ContentReply::nothing)
        completion(std::nullopt, std::nullopt);
    else if (how == ContentReply::noDisplays)
        completion(ShareableContent{}, std::nullopt);
    else
        completion(std::move(content), std::nullopt);
}

void ScriptedCaptureService::answerHeld() {
    std::vector<ShareableContentCompletion> held;
    ShareableContent content;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole list first answers each query once; a query held again from inside a
        // completion waits for the next call. The displays are those of now, not those at the time
        // of the query.
        held.swap(held_);
        content.displays = displays_;
    }
    for (auto& completion : held) completion(content, std::nullopt);
}

CaptureContentInfo ScriptedCaptureService::contentInfo(const CaptureDisplay& display) {
    std::lock_guard lock(mutex_);
    // The frame is the caller's own and is not looked up in the scripted list, so any display gets
    // an answer.
    return CaptureContentInfo{display.frame, scale_};
}

std::shared_ptr<CaptureStream> ScriptedCaptureService::makeStream(
    const CaptureDisplay& display, const StreamConfiguration& configuration,
    std::weak_ptr<CaptureStreamOutput> delegate) {
    auto stream =
        std::make_shared<ScriptedCaptureStream>(display, configuration, std::move(delegate));
    // Runs before the caller sees the stream, so replies scripted here already apply to its first
    // addOutput or startCapture.
    if (configureStream) configureStream(*stream);
    std::lock_guard lock(mutex_);
    // The service shares ownership, so a stream stays alive for inspection after the capturer has
    // let it go.
    streams_.push_back(stream);
    return stream;
}

void ScriptedCaptureService::setDisplays(std::vector<CaptureDisplay> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
}

void ScriptedCaptureService::setPointPixelScale(double scale) {
    std::lock_guard lock(mutex_);
    scale_ = scale;
}

void ScriptedCaptureService::queueContentReplies(std::vector<ContentReply> replies) {
    std::lock_guard lock(mutex_);
    // Appended behind the replies still waiting, not in place of them.
    replies_.insert(replies_.end(), replies.begin(), replies.end());
}

int ScriptedCaptureService::contentQueries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::vector<std::shared_ptr<ScriptedCaptureStream>> ScriptedCaptureService::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<ScriptedCaptureStream> ScriptedCaptureService::lastStream() const {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

}  // namespace duvela::platform
