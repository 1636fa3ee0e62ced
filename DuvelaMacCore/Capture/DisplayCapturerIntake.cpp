// The sample path of DisplayCapturer: accepting samples, statistics, pacing under the output
// limit, handing frames to the owner, the flush timer and the PNG snapshot. Runs on the capture
// queue, except the output-limit and window operations, which meet it only through their lock
// boxes.

#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Capture/DisplayCapturer.h"
#include "Platform/Capture/PngWriter.h"

#include <span>

namespace duvela {

namespace {

// Host times are unsigned, but differences between them are taken signed and clamped, so that a
// reading from before a reference never turns into a delay of centuries.
std::int64_t signedDiff(std::uint64_t a, std::uint64_t b) {
    // The unsigned subtraction wraps and the cast reads the result as signed: 5 minus 8 gives -3.
    return static_cast<std::int64_t>(a - b);
}

std::uint64_t clampedAdd(std::uint64_t base, std::int64_t offset) {
    if (offset < 0) {
        // Adding one before the negation and one after it keeps the smallest 64-bit value from
        // overflowing: for -5 this is 4 + 1 = 5. A result below zero is clamped, so base 3 with
        // offset -5 gives 0.
        auto magnitude = static_cast<std::uint64_t>(-(offset + 1)) + 1;
        return magnitude > base ? 0 : base - magnitude;
    }
    return base + static_cast<std::uint64_t>(offset);
}

JSONValue optionalDouble(const std::optional<double>& v) {
    return v ? JSONValue(*v) : JSONValue();
}

}  // namespace

// Only a complete sample with an image becomes a frame; other samples still offer an empty one,
// which gives the pacer a chance to release the frame it holds. Neither the pacer lock nor the
// window lock is held when emit hands frames over.
void DisplayCapturer::intake(const platform::CaptureStream& stream,
                             const platform::CaptureSample& sample) {
    if (!isCurrent(&stream)) return;
    const std::uint64_t callbackNs = HostClock::ticksToNs(HostClock::ticks());
    const long long i = ++frameIndex_;

    std::optional<long long> status;
    std::optional<std::uint64_t> displayTicks;
    const std::vector<std::optional<PixelRect>>* dirty = nullptr;
    if (sample.info) {
        status = sample.info->status;
        displayTicks = sample.info->displayTicks;
        if (sample.info->dirtyRects) dirty = &*sample.info->dirtyRects;
    }
    const long long n = dirty ? static_cast<long long>(dirty->size()) : 0;

    const std::string name = frameStatusName(status);
    const platform::PixelBufferRef& image = sample.image;
    const bool complete = name == "complete";

    std::optional<double> fraction;
    if (complete && image && dirty) {
        double sum = 0;
        bool any = false;
        // Rectangles without a value are skipped, and overlaps count twice, so the fraction can
        // exceed 1. In a 200x100 image, 50x40 and 100x10 sum to 3,000 of 20,000, which gives 0.15.
        for (const auto& r : *dirty) {
            if (!r) continue;
            any = true;
            sum += static_cast<double>(r->width) * static_cast<double>(r->height);
        }
        double area = static_cast<double>(image->width()) * static_cast<double>(image->height());
        if (any && area >= 1) fraction = sum / area;
    }

    if (complete && image) {
        if (!std::exchange(colorLogged_, true)) {
            const auto& a = image->attachments();
            deps_.log("capture_color", LogFields{{"primaries", a.primaries},
                                                 {"transfer", a.transferFunction},
                                                 {"matrix", a.yCbCrMatrix}});
        }
    }

    std::optional<std::uint64_t> displayNs;
    std::optional<double> latencyMs;
    if (displayTicks) {
        displayNs = HostClock::ticksToNs(*displayTicks);
        latencyMs = static_cast<double>(signedDiff(callbackNs, *displayNs)) / 1e6;
    }

    std::optional<double> intervalMs;
    if (complete) {
        if (lastCompleteNs_)
            intervalMs = static_cast<double>(signedDiff(callbackNs, *lastCompleteNs_)) / 1e6;
        lastCompleteNs_ = callbackNs;
    }

    std::optional<std::string> size;
    if (image) size = std::to_string(image->width()) + "x" + std::to_string(image->height());

    std::optional<PendingFrame> frame;
    if (complete && image) frame = PendingFrame{image, sample.pts, displayNs, callbackNs};

    std::uint64_t key = 0;
    bool noDisplayTime = false;
    // The pacer's times are on the display-time scale. A sample without a display time gets one
    // estimated from the last known offset: after a display time of 1,000 ms with a callback at
    // 1,004, the offset is -4 ms, and a callback at 1,020 gets the key 1,016.
    if (displayNs) {
        displayOffset_ = signedDiff(*displayNs, callbackNs);
        key = *displayNs;
    } else {
        key = clampedAdd(callbackNs, displayOffset_);
        noDisplayTime = frame.has_value();
    }

    Emissions emissions;
    bool held = false;
    bool superseded = false;
    bool hasPacer = false;
    std::optional<std::uint64_t> deadline;
    // Without a pacer the lambda returns before the move, so the frame is still whole for the
    // direct path below. After a move the optional still tests as filled, which is why that path
    // asks hasPacer first.
    pacer_.withLock([&](std::optional<Pacer>& pacer) {
        if (!pacer) return;
        hasPacer = true;
        auto decision = pacer->offer(std::move(frame), key);
        emissions = std::move(decision.emit);
        held = decision.held;
        superseded = decision.superseded;
        deadline = pacer->flushDeadlineNs();
    });
    // The deadline is on the key's scale, so its distance from the key is added to the callback
    // time. A frame held at key 1,016 ms has its deadline at 1,066; with the callback at 1,020,
    // the timer is set for 1,070.
    if (deadline) armPacerTimer(signedDiff(clampedAdd(callbackNs, signedDiff(*deadline, key)), 0));
    if (!hasPacer && frame) emissions.push_back({std::move(*frame), 0});

    // One locked step, so takeWindow cannot split these counts of one sample between two windows.
    // What emit counts is added separately and may fall into the next window.
    window_.withLock([&](CaptureWindow& w) {
        w.callbacks += 1;
        w.byStatus[name] += 1;
        if (intervalMs) w.completeIntervalsMs.push_back(*intervalMs);
        if (complete && latencyMs) w.latenciesMs.push_back(*latencyMs);
        if (complete && dirty) w.dirtyRectCounts.push_back(n);
        if (fraction) w.dirtyAreaFractions.push_back(*fraction);
        if (hasPacer && held) w.paced += 1;
        if (hasPacer && superseded) w.superseded += 1;
        if (size) w.sizes.insert(*size);
        if (noDisplayTime) w.noDisplayTime += 1;
    });

    const auto emittedCount = static_cast<long long>(emissions.size());
    auto tags = emit(std::move(emissions), callbackNs);

    if (config_.logEachFrame) {
        JSONValue tag;
        if (!tags.empty() && tags.back()) tag = JSONValue(*tags.back());
        deps_.log("frame", LogFields{{"i", i},
                                     {"status", name},
                                     {"has_image", image != nullptr},
                                     {"latency_ms", optionalDouble(latencyMs)},
                                     {"interval_ms", optionalDouble(intervalMs)},
                                     {"size", size},
                                     {"dirty_rects", dirty ? JSONValue(n) : JSONValue()},
                                     {"dirty_frac", optionalDouble(fraction)},
                                     {"tag", tag},
                                     {"emitted", emittedCount},
                                     {"paced", held},
                                     {"superseded", superseded}});
    }
}

// Reads the tag from plane 0. The caller must have checked that config_.tagPlacement is set, as
// emit does, because it is dereferenced here.
std::optional<std::uint16_t> DisplayCapturer::readTag(const platform::PixelBuffer& buffer) const {
    const auto& plane = buffer.plane(0);
    if (!plane.data) return std::nullopt;
    FrameTag::PlaneView view;
    view.bytes = std::span<const std::uint8_t>(
        plane.data, plane.bytesPerRow * static_cast<std::size_t>(plane.height));
    view.bytesPerRow = plane.bytesPerRow;
    view.width = plane.width;
    view.height = plane.height;
    view.bytesPerPixel = buffer.pixelFormat() == platform::PixelFormat::bgra ? 4 : 1;
    return FrameTag::read(view, *config_.tagPlacement);
}

// Shared by intake, the flush timer and the carried frame of setOutputLimit. It must run on the
// capture queue, since it changes the tracker and the last emitted time without a lock. The result
// has one reading per frame, in the same order, empty where no tag was read.
std::vector<std::optional<std::uint16_t>> DisplayCapturer::emit(Emissions frames,
                                                                std::uint64_t now) {
    std::vector<std::optional<std::uint16_t>> readings;
    readings.reserve(frames.size());
    for (auto& [frame, heldNs] : frames) {
        if (!lastEmittedCallbackNs_ || *lastEmittedCallbackNs_ < frame.callbackNs)
            lastEmittedCallbackNs_ = frame.callbackNs;
        std::optional<std::uint16_t> reading;
        std::optional<FrameSequenceTracker::Observation> observation;
        if (config_.tagPlacement) {
            if (frame.pixelBuffer) reading = readTag(*frame.pixelBuffer);
            observation = tracker_.observe(reading);
        }
        readings.push_back(reading);
        window_.withLock([&](CaptureWindow& w) {
            w.emitted += 1;
            if (heldNs > 0) {
                w.emittedLater += 1;
                w.heldMs.push_back(static_cast<double>(heldNs) / 1e6);
            }
            if (observation) {
                using Kind = FrameSequenceTracker::Observation::Kind;
                switch (observation->kind) {
                    case Kind::newTag:
                        w.tagNew += 1;
                        w.tagSkipped += observation->skipped;
                        break;
                    case Kind::first:
                    case Kind::reset:
                        w.tagNew += 1;
                        break;
                    case Kind::duplicate:
                        w.tagDuplicate += 1;
                        break;
                    case Kind::unreadable:
                        w.tagUnreadable += 1;
                        break;
                }
            }
        });
        savePNGIfDue(frame.pixelBuffer, now);
        // Fetched anew for each frame, so a callback replaced between two frames takes effect with
        // the next. The window lock is already released at this point.
        if (auto callback = onCompleteFrame_.get())
            callback(frame.pixelBuffer, frame.pts, frame.displayNs, frame.callbackNs);
    }
    return readings;
}

// Takes a time on the host clock; one already past is posted with no delay. Raising the generation
// makes timers posted earlier do nothing, so at most one is in force.
void DisplayCapturer::armPacerTimer(std::int64_t atNs) {
    const std::uint64_t generation = ++pacerTimerGeneration_;
    const std::int64_t delay = atNs - static_cast<std::int64_t>(HostClock::nowNs());
    std::weak_ptr<DisplayCapturer> weak = weak_from_this();
    deps_.runtime.postCaptureAfter(delay > 0 ? static_cast<std::uint64_t>(delay) : 0,
                                   [weak, generation] {
                                       auto self = weak.lock();
                                       if (!self) return;
                                       // A later schedule replaces this one.
                                       if (self->pacerTimerGeneration_ != generation) return;
                                       self->flushPacer();
                                   });
}

// Tries to pass on the held frame when no sample came to do it. A timer left over after the frame
// has gone finds nothing pending and has no effect.
void DisplayCapturer::flushPacer() {
    const std::uint64_t now = HostClock::nowNs();
    const std::uint64_t key = clampedAdd(now, displayOffset_);
    bool hasPacer = false;
    Emissions emissions;
    std::optional<std::uint64_t> deadline;
    std::uint64_t periodNs = 0;
    pacer_.withLock([&](std::optional<Pacer>& pacer) {
        if (!pacer) return;
        hasPacer = true;
        auto decision = pacer->offer(std::nullopt, key);
        emissions = std::move(decision.emit);
        deadline = pacer->flushDeadlineNs();
        periodNs = pacer->periodNs;
    });
    if (!hasPacer) return;
    // A deadline here means that the frame is still held, because releasing it clears the
    // deadline. With a limit of 10 the period is 100 ms and the least gap 75: after an emission at
    // 0, a frame held at 10 is due at 60, too early, so the next try comes one period later, at
    // 160. Re-arming for the passed deadline instead would fire again at once, over and over.
    if (deadline) {
        const std::int64_t untilDeadline = signedDiff(*deadline, key);
        if (!emissions.empty() || untilDeadline > 0)
            armPacerTimer(signedDiff(clampedAdd(now, untilDeadline), 0));
        else
            armPacerTimer(signedDiff(now + periodNs, 0));
    }
    if (emissions.empty()) return;
    const auto count = static_cast<long long>(emissions.size());
    const std::uint64_t lastHeld = emissions.back().heldNs;
    window_.withLock([&](CaptureWindow& w) { w.flushedByTimer += count; });
    auto tags = emit(std::move(emissions), now);
    if (config_.logEachFrame) {
        JSONValue tag;
        if (!tags.empty() && tags.back()) tag = JSONValue(*tags.back());
        deps_.log("frame_flush", LogFields{{"emitted", count},
                                           {"tag", tag},
                                           {"held_ms", static_cast<double>(lastHeld) / 1e6}});
    }
}

// Values below 1 mean no limit. An unchanged limit returns early, so that the running pacer keeps
// its credit and its held frame.
void DisplayCapturer::setOutputLimit(std::optional<long long> fps) {
    std::optional<long long> limit;
    if (fps && *fps >= 1) limit = fps;
    bool changed = outputLimit_.withLock([&](std::optional<long long>& current) {
        if (current == limit) return false;
        current = limit;
        return true;
    });
    if (!changed) return;
    auto carried = pacer_.withLock([&](std::optional<Pacer>& pacer) {
        return CarriedFramePolicy::replacePacer(pacer, limit);
    });
    deps_.log("capture_output_limit",
              LogFields{{"max_fps", limit ? JSONValue(*limit) : JSONValue()},
                        {"carried_pending", carried.has_value()}});
    if (!carried) return;
    std::weak_ptr<DisplayCapturer> weak = weak_from_this();
    // The old pacer's held frame is sent on from the capture queue, where emit and the last
    // emitted time belong. If a frame called back at 510 ms went out meanwhile, a carried one from
    // 500 is dropped.
    deps_.runtime.postCapture([weak, frame = std::move(carried->frame)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!CarriedFramePolicy::shouldEmitCarried(frame.callbackNs,
                                                   self->lastEmittedCallbackNs_)) {
            self->deps_.log("capture_output_limit_carried_dropped");
            return;
        }
        const std::uint64_t now = HostClock::nowNs();
        // Counted from the display time; without one, or with one still ahead, the hold is 0 and
        // emit does not count the frame as emitted later.
        const std::uint64_t heldNs =
            frame.displayNs && *frame.displayNs < now ? now - *frame.displayNs : 0;
        Emissions one;
        one.push_back({std::move(frame), heldNs});
        self->emit(std::move(one), now);
    });
}

// Starts over with full credit under the current limit. Unlike setOutputLimit, it discards a held
// frame.
void DisplayCapturer::resetPacer() {
    const auto limit = outputLimit_.get();
    pacer_.withLock([&](std::optional<Pacer>& pacer) {
        if (limit)
            pacer.emplace(*limit, Pacer::defaultGapFraction, Pacer::defaultCapacity);
        else
            pacer.reset();
    });
}

// Reading and clearing under one lock means that no count is lost or reported twice.
CaptureWindow DisplayCapturer::takeWindow() {
    return window_.withLock([](CaptureWindow& w) { return std::exchange(w, CaptureWindow{}); });
}

void DisplayCapturer::savePNGIfDue(const platform::PixelBufferRef& buffer, std::uint64_t now) {
    if (!config_.pngAfterSeconds || !config_.pngURL || !buffer) return;
    const std::int64_t sinceStart = signedDiff(now, startNs_);
    const double elapsed = sinceStart > 0 ? static_cast<double>(sinceStart) / 1e9 : 0.0;
    // With pngAfterSeconds at 5, a frame at 4.9 s is passed over and one at 5.0 s is written. The
    // flag below is set before the write, so a failed write is logged and not tried again on the
    // next frame.
    if (*config_.pngAfterSeconds > elapsed) return;
    if (std::exchange(pngDone_, true)) return;
    if (auto written = platform::writePNG(*config_.pngURL, *buffer); written)
        deps_.log(
            "png_saved",
            LogFields{{"path", *config_.pngURL}, {"w", buffer->width()}, {"h", buffer->height()}});
    else
        deps_.log("png_error", LogFields{{"error", written.error().description()}});
}

}  // namespace duvela
