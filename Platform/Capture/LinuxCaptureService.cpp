/*
 * Captures X11 displays as streams of complete or idle frames. The service lists the displays and
 * makes streams; each stream runs an event thread that gathers damage, pointer moves and screen
 * changes, and lets CaptureTicks decide when a frame is due. The thread grabs no pixels itself: it
 * posts a job to the queue given with addOutput(), where the screen is grabbed, the pointer drawn,
 * the picture scaled and converted, and the sample handed to the output. Settings pass between
 * threads under the stream's mutex, and an eventfd wakes the event thread when they change. A
 * failed grab or a lost server ends the stream through fail().
 */
#include "Platform/Capture/LinuxCaptureService.h"

#include "Platform/Capture/CaptureTicks.h"
#include "Platform/Capture/LinuxCaptureError.h"
#include "Platform/Capture/LinuxPointerTracker.h"
#include "Platform/Capture/LinuxScreenGrabber.h"
#include "Platform/Capture/PixelConversion.h"
#include "Platform/Display/LinuxX11DisplayMap.h"
#include "Platform/Display/LinuxX11Registry.h"
#include "Platform/X11/LinuxX11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>

namespace duvela::platform {

namespace {

// A rectangle of source pixels in the pixels of a frame scaled by (sx, sy): every pixel it
// touches, so that a change never shrinks out of sight.
PixelRect scaledOutward(const PixelRect& r, double sx, double sy) {
    // Both edges are scaled and the size is taken from them. At 0.5, x 1 and width 2 cover 0.5 to
    // 1.5, so the result is x 0 and width 2; scaling the width alone would give 1 and lose a
    // pixel.
    const auto x0 = static_cast<std::int64_t>(std::floor(static_cast<double>(r.x) * sx));
    const auto y0 = static_cast<std::int64_t>(std::floor(static_cast<double>(r.y) * sy));
    const auto x1 = static_cast<std::int64_t>(std::ceil(static_cast<double>(r.x + r.width) * sx));
    const auto y1 = static_cast<std::int64_t>(std::ceil(static_cast<double>(r.y + r.height) * sy));
    return {x0, y0, x1 - x0, y1 - y0};
}

std::uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Without a minimum frame interval frames follow the damage, and the pointer, which makes none, is
// looked at this often.
constexpr std::uint64_t pointerSampleNs = 1'000'000'000ull / 60;

// ppoll wants whole seconds and a remainder below one second: 1'500'000'000 becomes 1 s and
// 500'000'000 ns.
timespec fromNs(std::uint64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000ull), static_cast<long>(ns % 1'000'000'000ull)};
}

// Must be owned by a shared_ptr: the event thread holds a strong reference while it runs, so the
// stream cannot be destroyed under it, while queued jobs hold weak ones and do nothing once the
// stream is gone.
class LinuxCaptureStream final : public CaptureStream,
                                 public std::enable_shared_from_this<LinuxCaptureStream> {
  public:
    // `locate` finds the display's current place again: a display whose mode changed keeps its id
    // but not its rectangle, and the stream follows it as a stream of that display would.
    LinuxCaptureStream(std::string displayName, std::function<std::uint64_t()> ticks,
                       std::function<void(const CaptureServiceError&)> onPointerUnavailable,
                       std::function<std::optional<CaptureDisplay>(std::uint32_t)> locate,
                       CaptureDisplay display, StreamConfiguration configuration,
                       std::weak_ptr<CaptureStreamOutput> delegate)
        : displayName_(std::move(displayName)),
          ticks_(std::move(ticks)),
          onPointerUnavailable_(std::move(onPointerUnavailable)),
          locate_(std::move(locate)),
          display_(display),
          configuration_(configuration),
          delegate_(std::move(delegate)),
          pool_(PixelBufferPool::make(4)) {
        // Non-blocking, so that neither wake() nor the event thread's read can hang on it.
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    ~LinuxCaptureStream() override {
        // The thread is finished with before the eventfd it polls is closed.
        halt();
        if (wake_ >= 0) ::close(wake_);
    }

    std::expected<void, CaptureServiceError> addOutput(std::weak_ptr<CaptureStreamOutput> output,
                                                       CaptureQueuePost sampleQueue) override {
        std::lock_guard lock(mutex_);
        // There is one output at a time, and a second call replaces it. It is held weakly, so the
        // caller must keep it alive.
        output_ = std::move(output);
        post_ = std::move(sampleQueue);
        return {};
    }

    std::expected<void, CaptureServiceError> removeOutput() override {
        std::lock_guard lock(mutex_);
        // The queue stays set: the event thread goes on posting, and each job returns early when
        // it finds no output.
        output_.reset();
        return {};
    }

    void startCapture(CaptureCompletion completion) override {
        // A thread that ended by itself, after an error, also counts as started until
        // stopCapture() has joined it.
        if (thread_.joinable()) {
            completion(std::unexpected(captureServiceError(LinuxCaptureError::alreadyStarted)));
            return;
        }
        // Cleared before the thread starts, since its loop tests the flag; this is what lets a
        // stopped stream start again.
        stopping_ = false;
        auto self = shared_from_this();
        // The completion goes along to the event thread, which calls it once the X server is set
        // up or has failed.
        thread_ = std::thread([self, completion = std::move(completion)]() mutable {
            self->run(std::move(completion));
        });
    }

    void stopCapture(CaptureCompletion completion) override {
        // Jobs still waiting in the queue find stopping_ set and return without a frame.
        halt();
        completion({});
    }

    void updateContentFilter(const CaptureDisplay& display, CaptureCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            display_ = display;
            // The damage gathered so far was measured against the old rectangle, so the next frame
            // must cover the whole new one.
            fullFrameDue_ = true;
        }
        wake();
        completion({});
    }

    void updateConfiguration(const StreamConfiguration& configuration,
                             CaptureCompletion completion) override {
        // Rejected before anything is stored, so the stream keeps its old configuration. The sizes
        // are later divided by and used to allocate buffers, hence the test for zero.
        if (configuration.width <= 0 || configuration.height <= 0 ||
            !PixelFormat::isSupported(configuration.pixelFormat)) {
            completion(std::unexpected(captureServiceError(LinuxCaptureError::badConfiguration)));
            return;
        }
        std::uint32_t id = 0;
        {
            std::lock_guard lock(mutex_);
            // Only the id is read under the lock. locate_ takes the service's own lock and asks
            // the X server, so it is called with this stream's mutex free.
            id = display_.displayID;
        }
        std::optional<CaptureDisplay> moved = locate_ ? locate_(id) : std::nullopt;
        {
            std::lock_guard lock(mutex_);
            // If the display is not found, the last known place stays in use and the next grab
            // decides whether the stream ends.
            if (moved) display_ = *moved;
            configuration_ = configuration;
            fullFrameDue_ = true;
        }
        wake();
        completion({});
    }

    StreamConfiguration configuration() const override {
        std::lock_guard lock(mutex_);
        return configuration_;
    }

    void requestFullFrame() override {
        {
            std::lock_guard lock(mutex_);
            fullFrameDue_ = true;
        }
        wake();
    }

  private:
    void wake() {
        if (wake_ >= 0) {
            // The eventfd adds up what is written, so several wakes before the thread looks become
            // one.
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        }
    }

    void halt() {
        // Set before the wake, or the thread could wake, see no stop and go back to sleep.
        stopping_ = true;
        wake();
        if (thread_.joinable()) {
            // A thread cannot join itself. This happens when a completion run on the event thread
            // stops the stream, or when that thread drops the last reference to it.
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

    // The event thread: XDamage notifications, the pacing ticks and the pointer.
    void run(CaptureCompletion completion) {
        auto connection = LinuxX11Connection::open(displayName_);
        if (!connection) {
            completion(std::unexpected(captureServiceError(LinuxCaptureError::unreachable)));
            return;
        }
        Display* dpy = (*connection)->display();
        int damageEvent = 0;
        int damageError = 0;
        int fixesEvent = 0;
        int fixesError = 0;
        // Both are needed: XDamage reports that something changed, and an XFixes region carries
        // the rectangles.
        if (!XDamageQueryExtension(dpy, &damageEvent, &damageError) ||
            !XFixesQueryExtension(dpy, &fixesEvent, &fixesError)) {
            completion(std::unexpected(
                captureServiceError(LinuxCaptureError::missingExtension, "XDamage")));
            return;
        }
        Window root = DefaultRootWindow(dpy);
        // The root's ConfigureNotify tells of a new screen size or changed monitors. A display's
        // refresh rate changes with its CRTC's mode, or, for a virtual display shown as a monitor,
        // in the registry on the root window.
        XSelectInput(dpy, root, StructureNotifyMask | PropertyChangeMask);
        int randrEvent = 0;
        int randrError = 0;
        // RandR is optional here. Without it, CRTC changes go unheard, but the root's
        // ConfigureNotify and the registry property still lead to a new look at the refresh rate.
        const bool randr = XRRQueryExtension(dpy, &randrEvent, &randrError);
        if (randr) XRRSelectInput(dpy, root, RRCrtcChangeNotifyMask);
        const Atom registry = XInternAtom(dpy, x11::registryProperty, False);
        // The server sends one event when the damage goes from empty to non-empty, then stays
        // silent until the damage is subtracted, which keeps busy drawing from flooding the queue.
        Damage damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
        // One region, refilled at each damage event, saves creating one every time.
        XserverRegion parts = XFixesCreateRegion(dpy, nullptr, 0);
        // Xlib buffers requests; they are sent now so that the server is already watching when the
        // completion reports success.
        XFlush(dpy);
        running_ = true;
        completion({});

        const int fd = ConnectionNumber(dpy);
        CaptureTicks ticks;
        std::vector<PixelRect> dirty;
        bool damaged = true;  // the first frame is always a full one
        bool wholeArea = true;
        // The pointer: followed while the configuration shows it; `shown` is where the frames
        // last had it drawn.
        std::unique_ptr<LinuxPointerTracker> pointer;
        bool pointerTried = false;
        std::optional<PointerPlacement> shown;
        std::uint64_t nextPointerSample = 0;
        while (!stopping_) {
            if ((*connection)->lost()) {
                lostServer();
                break;
            }
            // One round works on copies taken under the lock, so that size, place and rate belong
            // together and nobody waits on the mutex during X calls.
            StreamConfiguration cfg;
            PixelRect source;
            double refreshHz = 0;
            {
                std::lock_guard lock(mutex_);
                cfg = configuration_;
                source = display_.source;
                refreshHz = display_.refreshRate;
                // The request moves into the loop's own flags, which last until a frame is
                // delivered; a deferred frame therefore does not lose it.
                if (fullFrameDue_) {
                    damaged = true;
                    wholeArea = true;
                    fullFrameDue_ = false;
                }
            }
            if (cfg.showsCursor && !pointerTried) {
                // Set before the attempt, so that a failure is not repeated in every round of the
                // loop.
                pointerTried = true;
                auto opened = LinuxPointerTracker::open(dpy);
                if (opened)
                    pointer = std::move(*opened);
                else if (onPointerUnavailable_)
                    onPointerUnavailable_(opened.error());
            }
            bool refreshMayChange = false;
            // The whole queue is emptied before pacing, so that everything that has arrived goes
            // into one frame.
            while (XPending(dpy) > 0) {
                XEvent event;
                XNextEvent(dpy, &event);
                // The tracker shares this connection, so its events arrive here too and are
                // offered to it first.
                if (pointer && pointer->handle(event)) continue;
                if (event.type == ConfigureNotify && event.xconfigure.window == root) {
                    // Grab the whole area at the next tick even without damage: a capture area
                    // that went away then ends the stream now, not at some later drawing.
                    damaged = true;
                    wholeArea = true;
                    refreshMayChange = true;
                    continue;
                }
                if ((randr && event.type == randrEvent + RRNotify) ||
                    (event.type == PropertyNotify && event.xproperty.atom == registry)) {
                    refreshMayChange = true;
                    continue;
                }
                if (event.type != damageEvent + XDamageNotify) continue;
                // Moves all gathered damage into `parts` and empties the damage object, which arms
                // the next notification.
                XDamageSubtract(dpy, damage, None, parts);
                int count = 0;
                XRectangle* rects = XFixesFetchRegion(dpy, parts, &count);
                for (int i = 0; i < count; ++i) {
                    // Damage comes in root coordinates and is clipped to the display, then made
                    // relative to it. With a source at x 1920, a change at x 1900 of width 100
                    // leaves 1920 to 2000, stored as x 0 and width 80. The wider type keeps the
                    // sums from overflowing the 16-bit fields.
                    const std::int64_t x0 = std::max<std::int64_t>(rects[i].x, source.x);
                    const std::int64_t y0 = std::max<std::int64_t>(rects[i].y, source.y);
                    const std::int64_t x1 = std::min<std::int64_t>(rects[i].x + rects[i].width,
                                                                   source.x + source.width);
                    const std::int64_t y1 = std::min<std::int64_t>(rects[i].y + rects[i].height,
                                                                   source.y + source.height);
                    // Drawing on another monitor leaves an empty overlap and must not cause a
                    // frame here.
                    if (x1 <= x0 || y1 <= y0) continue;
                    damaged = true;
                    dirty.push_back(PixelRect{x0 - source.x, y0 - source.y, x1 - x0, y1 - y0});
                }
                // Xlib allocated the list, and the caller has to free it.
                if (rects) XFree(rects);
                XFlush(dpy);
            }
            // Asked once after the queue is empty, however many events pointed to a change,
            // because each look lists the displays again.
            if (refreshMayChange) refreshHz = followRefresh();
            const CaptureTicks::Pace pace{cfg.minimumFrameIntervalNs, refreshHz};
            const bool paced = pace.minimumIntervalNs > 0;
            std::uint64_t now = monotonicNs();
            // The pointer is looked at when a frame is due (and, without an interval, often
            // enough to see it move); one that moved or changed its picture makes a frame.
            const bool followPointer = (cfg.showsCursor && pointer) || shown;
            // due() is asked as if there were damage, since a moved pointer would be damage.
            // `shown` keeps this going for one more round after the cursor is switched off, so
            // that its last picture can be compared with none.
            if (followPointer &&
                (ticks.due(now, pace, true) || (!paced && now >= nextPointerSample))) {
                std::optional<PointerPlacement> placed;
                if (cfg.showsCursor && pointer) placed = pointer->sample(source);
                auto changed = pointerChange(shown, placed, source.width, source.height);
                if (!changed.empty()) {
                    damaged = true;
                    dirty.insert(dirty.end(), changed.begin(), changed.end());
                }
                // Updated even if the frame is then deferred: the rectangles already wait in
                // `dirty`, and the later frame is sent with this newer placement.
                shown = std::move(placed);
                nextPointerSample = now + pointerSampleNs;
            }
            if (ticks.due(now, pace, damaged)) {
                // A quarter of the queue depth may be in flight, but at least one frame: depth 8
                // allows 2, depth 3 allows 1.
                if (inFlight_.load() < std::max(1, cfg.queueDepth / 4)) {
                    // After a screen change the whole area counts as new, whatever damage
                    // followed.
                    if (wholeArea) dirty.clear();
                    // `damaged` chooses between a complete frame and an idle report. An empty
                    // `dirty` in a complete frame stands for the whole picture.
                    deliver(damaged, std::move(dirty), cfg, source, shown);
                    // The vector was moved from, so it is given a known empty state before it
                    // collects again.
                    dirty = {};
                    damaged = false;
                    wholeArea = false;
                    ticks.delivered(now, pace);
                } else {
                    // `damaged`, `wholeArea` and `dirty` are left alone, so the retry carries
                    // these changes and whatever joins them.
                    ticks.deferred(now);
                }
            }
            std::uint64_t wakeAt = ticks.wakeAt(pace, damaged);
            if (!paced && followPointer) wakeAt = std::min(wakeAt, nextPointerSample);
            // Read again because the work above took time; sleeping from the old value would
            // overshoot the deadline.
            now = monotonicNs();
            // The test comes first because the values are unsigned: a deadline already past would
            // wrap round to an enormous wait instead of zero.
            const timespec timeout = fromNs(wakeAt > now ? wakeAt - now : 0);
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            // Xlib may have read events into its own queue already, and the socket would not
            // signal those, so the thread sleeps only when that queue is empty. If no eventfd
            // could be made, poll ignores the negative descriptor and the timeout alone ends the
            // sleep.
            if (XPending(dpy) == 0) ::ppoll(fds, 2, &timeout, nullptr);
            if (fds[1].revents & POLLIN) {
                // Reading sets the counter back to zero; otherwise every later poll would return
                // at once.
                std::uint64_t value = 0;
                [[maybe_unused]] auto n = ::read(wake_, &value, sizeof value);
            }
        }
        // The tracker was opened on this connection, so it goes first, then the server objects,
        // and the connection last.
        pointer.reset();
        XFixesDestroyRegion(dpy, parts);
        XDamageDestroy(dpy, damage);
        connection->reset();
        running_ = false;
    }

    // The display's refresh rate as the server now has it, kept for the next frames.
    double followRefresh() {
        std::uint32_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = display_.displayID;
        }
        auto found = locate_ ? locate_(id) : std::nullopt;
        std::lock_guard lock(mutex_);
        // Only the rate is taken over. A changed rectangle is followed by updateConfiguration() or
        // after a failed grab.
        if (found) display_.refreshRate = found->refreshRate;
        return display_.refreshRate;
    }

    // The server went away under the event thread: the stream ends with an error, reported from
    // the capturer's queue like every other end.
    void lostServer() {
        CaptureQueuePost post;
        {
            std::lock_guard lock(mutex_);
            // Copied out so that the queue is called without the mutex held; a queue that ran the
            // job at once would otherwise lock it twice.
            post = post_;
        }
        if (!post) return;
        std::weak_ptr<LinuxCaptureStream> weak = weak_from_this();
        post([weak] {
            if (auto self = weak.lock())
                self->fail(captureServiceError(LinuxCaptureError::connectionLost));
        });
    }

    void deliver(bool complete, std::vector<PixelRect> dirty, const StreamConfiguration& cfg,
                 const PixelRect& source, std::optional<PointerPlacement> pointer) {
        CaptureQueuePost post;
        {
            std::lock_guard lock(mutex_);
            post = post_;
        }
        if (!post) return;
        // Counted before posting, so that the event thread's next round already sees this frame.
        ++inFlight_;
        std::weak_ptr<LinuxCaptureStream> weak = weak_from_this();
        post([weak, complete, dirty = std::move(dirty), cfg, source,
              pointer = std::move(pointer)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->grabAndOutput(complete, std::move(dirty), cfg, source, std::move(pointer));
            // Reached on every return path of grabAndOutput(), so that a dropped or failed frame
            // gives its place back too.
            --self->inFlight_;
        });
    }

    // On the capturer's queue. `pointer` is placed in the pixels of `source`.
    void grabAndOutput(bool complete, std::vector<PixelRect> dirty, const StreamConfiguration& cfg,
                       const PixelRect& source, std::optional<PointerPlacement> pointer) {
        // A frame posted before a stop or an error can still be waiting here and is dropped.
        if (stopping_) return;
        std::shared_ptr<CaptureStreamOutput> output;
        {
            std::lock_guard lock(mutex_);
            // The strong reference keeps the output alive through the grab and the call at the
            // end, even if removeOutput() comes in between.
            output = output_.lock();
        }
        if (!output) return;
        CaptureSample sample;
        CaptureFrameInfo info;
        if (complete) {
            // Opened at the first complete frame, on the queue that uses it, and kept for later
            // ones; idle reports need no grabber.
            if (!grabber_) {
                grabber_ = std::make_unique<LinuxScreenGrabber>();
                if (auto opened = grabber_->open(displayName_); !opened) {
                    grabber_.reset();
                    fail(opened.error());
                    return;
                }
            }
            auto pixels = grabber_->grab(source);
            if (!pixels) {
                // A display that changed its mode is still there, elsewhere: follow it (frames
                // keep the configured size until the owner reconfigures). One that is gone ends
                // the stream.
                std::uint32_t id = 0;
                {
                    std::lock_guard lock(mutex_);
                    id = display_.displayID;
                }
                auto moved = locate_ ? locate_(id) : std::nullopt;
                // The same rectangle again means that moving is not the reason for the failure, so
                // the stream ends instead of trying forever.
                if (moved && !(moved->source == source)) {
                    {
                        std::lock_guard lock(mutex_);
                        display_ = *moved;
                    }
                    if (pointer) {
                        // Keeps the pointer at the same spot on the root window: if the source
                        // moves from x 1920 to 0, a pointer at 100 in the old one is at 2020 in
                        // the new one.
                        pointer->x += source.x - moved->source.x;
                        pointer->y += source.y - moved->source.y;
                    }
                    // The old rectangles belong to the former place; the empty list marks the
                    // whole frame as changed.
                    return grabAndOutput(complete, {}, cfg, moved->source, std::move(pointer));
                }
                fail(pixels.error());
                return;
            }
            std::uint64_t grabTicks = ticks_();
            auto buffer = pool_->make(cfg.pixelFormat, cfg.width, cfg.height);
            const int sourceWidth = static_cast<int>(source.width);
            const int sourceHeight = static_cast<int>(source.height);
            // The axes scale separately, so a frame of another shape is stretched rather than
            // cropped.
            const double sx = double(cfg.width) / sourceWidth;
            const double sy = double(cfg.height) / sourceHeight;
            // Drawn at the source's size, so that a scaled frame scales the pointer with the rest.
            if (pointer)
                drawPointer(*pixels, static_cast<std::size_t>(sourceWidth) * 4, sourceWidth,
                            sourceHeight, *pointer);
            // At equal sizes the grabbed pixels are converted directly, without the extra pass
            // through scaled_.
            if (cfg.width == sourceWidth && cfg.height == sourceHeight) {
                convertFromBGRA(*pixels, static_cast<std::size_t>(sourceWidth) * 4, *buffer);
            } else {
                // The buffer is kept between frames, so it allocates only when a frame needs more
                // room than any before. Each pixel takes 4 bytes.
                scaled_.resize(static_cast<std::size_t>(cfg.width) *
                               static_cast<std::size_t>(cfg.height) * 4);
                libyuv::ARGBScale(*pixels, sourceWidth * 4, sourceWidth, sourceHeight,
                                  scaled_.data(), cfg.width * 4, cfg.width, cfg.height,
                                  libyuv::kFilterBilinear);
                convertFromBGRA(scaled_.data(), static_cast<std::size_t>(cfg.width) * 4, *buffer);
            }
            info.status = FrameStatus::complete;
            info.displayTicks = grabTicks;
            std::vector<std::optional<PixelRect>> rects;
            rects.reserve(dirty.size());
            // The rectangles are in source pixels, while the output counts in frame pixels.
            for (const auto& r : dirty) rects.emplace_back(scaledOutward(r, sx, sy));
            if (rects.empty()) rects.emplace_back(PixelRect{0, 0, cfg.width, cfg.height});
            info.dirtyRects = std::move(rects);
            sample.image = std::move(buffer);
            // The timescale is one second in nanoseconds, so the grab time is used as it is.
            sample.pts = MediaTime{static_cast<long long>(grabTicks), 1'000'000'000, 1, 0};
        } else {
            // An idle sample has no image and no pts, only its status and the time.
            info.status = FrameStatus::idle;
            info.displayTicks = ticks_();
        }
        sample.info = std::move(info);
        output->streamDidOutputSample(*this, sample);
    }

    // The stream ends with an error: the grab connection and the event thread go, and the
    // delegate hears of it.
    void fail(const CaptureServiceError& error) {
        // Only the first to set the flag goes on, so the delegate hears of one error at most, and
        // of none after a stop.
        if (stopping_.exchange(true)) return;
        // The event thread is only told to leave; it is joined later by stopCapture() or the
        // destructor.
        wake();
        grabber_.reset();
        if (auto delegate = delegate_.lock()) delegate->streamDidStop(*this, error);
    }

    const std::string displayName_;
    const std::function<std::uint64_t()> ticks_;
    const std::function<void(const CaptureServiceError&)> onPointerUnavailable_;
    const std::function<std::optional<CaptureDisplay>(std::uint32_t)> locate_;
    // Guards display_, configuration_, fullFrameDue_, output_ and post_, which callers, the event
    // thread and the capture queue share.
    mutable std::mutex mutex_;
    CaptureDisplay display_;
    StreamConfiguration configuration_;
    bool fullFrameDue_ = false;
    std::weak_ptr<CaptureStreamOutput> delegate_;
    std::weak_ptr<CaptureStreamOutput> output_;
    CaptureQueuePost post_;
    std::shared_ptr<PixelBufferPool> pool_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    // Raised by the event thread and lowered on the capture queue; it limits how many frames wait
    // there.
    std::atomic<int> inFlight_{0};
    int wake_ = -1;
    // Capture-queue only.
    std::unique_ptr<LinuxScreenGrabber> grabber_;
    std::vector<std::uint8_t> scaled_;
};

// Lists displays and makes streams. It must be owned by a shared_ptr, because makeStream() takes a
// weak reference to it for looking displays up later.
class LinuxCaptureService final : public CaptureService,
                                  public std::enable_shared_from_this<LinuxCaptureService> {
  public:
    LinuxCaptureService(LinuxCaptureOptions options, std::shared_ptr<LinuxX11Connection> connection,
                        LinuxX11DisplayMap map)
        : options_(std::move(options)), connection_(std::move(connection)), map_(std::move(map)) {}

    void shareableContent(ShareableContentCompletion completion) override {
        ShareableContent content;
        {
            // Streams look up their display from their own threads, so the map and scales_ are
            // used by one caller at a time.
            std::lock_guard lock(mutex_);
            auto places = map_.places();
            if (!places) {
                completion(std::nullopt,
                           connection_->lost()
                               ? captureServiceError(LinuxCaptureError::connectionLost)
                               : captureServiceError(LinuxCaptureError::cannotListDisplays));
                return;
            }
            for (const auto& place : *places) {
                // A scale that is not positive counts as 1, which also avoids dividing by zero.
                // 3840 pixels at scale 2 make a width of 1920 points.
                const double scale = place.pixelsPerPoint > 0 ? place.pixelsPerPoint : 1.0;
                CaptureDisplay display;
                display.displayID = place.id;
                display.width = static_cast<int>(std::lround(place.pixels.width / scale));
                display.height = static_cast<int>(std::lround(place.pixels.height / scale));
                display.frame = place.points;
                display.source = place.pixels;
                display.refreshRate = place.refreshHz;
                content.displays.push_back(display);
                // Remembered for contentInfo(). Entries are not removed, so a display that has
                // since gone keeps its last scale.
                scales_[display.displayID] = scale;
            }
        }
        // Called with the lock released, so that it may go straight on to contentInfo().
        completion(std::move(content), std::nullopt);
    }

    CaptureContentInfo contentInfo(const CaptureDisplay& display) override {
        std::lock_guard lock(mutex_);
        auto it = scales_.find(display.displayID);
        // A display that was never listed here gets scale 1.
        double scale = it == scales_.end() ? 1.0 : it->second;
        return CaptureContentInfo{display.frame, scale};
    }

    std::shared_ptr<CaptureStream> makeStream(
        const CaptureDisplay& display, const StreamConfiguration& configuration,
        std::weak_ptr<CaptureStreamOutput> delegate) override {
        // Weak, so that a stream does not keep the service alive. Once the service is gone the
        // lookup finds nothing, and a failed grab then ends the stream.
        std::weak_ptr<LinuxCaptureService> weak = shared_from_this();
        auto locate = [weak](std::uint32_t id) -> std::optional<CaptureDisplay> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            std::optional<CaptureDisplay> found;
            // Capturing by reference works because shareableContent() calls its completion before
            // it returns.
            self->shareableContent([&](std::optional<ShareableContent> content, auto) {
                if (!content) return;
                for (const auto& d : content->displays)
                    if (d.displayID == id) found = d;
            });
            return found;
        };
        // The owner hears once that the pointer cannot be drawn, not at every stream.
        std::function<void(const CaptureServiceError&)> pointerUnavailable;
        if (options_.onPointerUnavailable)
            pointerUnavailable =
                [told = pointerUnavailableTold_,
                 tell = options_.onPointerUnavailable](const CaptureServiceError& error) {
                    // The flag is shared by all streams of this service and atomic, since their
                    // event threads may fail at the same moment; exchange lets just one of them
                    // through.
                    if (!told->exchange(true)) tell(error);
                };
        return std::make_shared<LinuxCaptureStream>(
            options_.displayName, options_.ticks, std::move(pointerUnavailable), std::move(locate),
            display, configuration, std::move(delegate));
    }

  private:
    LinuxCaptureOptions options_;
    std::mutex mutex_;
    std::shared_ptr<LinuxX11Connection> connection_;
    LinuxX11DisplayMap map_;
    std::map<std::uint32_t, double> scales_;
    std::shared_ptr<std::atomic<bool>> pointerUnavailableTold_ =
        std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::expected<std::shared_ptr<CaptureService>, CaptureServiceError> makeLinuxCaptureService(
    LinuxCaptureOptions options) {
    // Only frame times come from this clock; pacing reads the monotonic clock directly, even when
    // the caller supplies another.
    if (!options.ticks) options.ticks = monotonicNs;
    auto connection = LinuxX11Connection::open(options.displayName);
    if (!connection) return std::unexpected(captureServiceError(LinuxCaptureError::unreachable));
    // This connection serves the display list; each stream gets only the display name and opens a
    // connection when it starts.
    auto map = LinuxX11DisplayMap::on(*connection);
    if (!map) return std::unexpected(captureServiceError(LinuxCaptureError::noRandR));
    return std::make_shared<LinuxCaptureService>(std::move(options), std::move(*connection),
                                                 std::move(*map));
}

}  // namespace duvela::platform
