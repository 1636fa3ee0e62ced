// The Linux compression session: properties, one output thread per session that feeds a codec
// backend frame by frame, and the samples it hands out.
//
// Threading: the owner calls the public operations from its own threads; frames wait in a queue
// that the output thread works off one at a time, calling each frame's handler there. The codec
// backend belongs to the output thread once the session is prepared. A configuration change while
// running is taken up before the next frame: the bit rate in place when the codec can, otherwise
// by reopening the codec, whose first frame is then a key frame.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/Capture/PixelConversion.h"
#include "Platform/Codec/CompressionSession.h"
#include "Platform/Codec/LinuxCodecBackend.h"
#include "Platform/Codec/NalUnits.h"

namespace duvela::platform {

// An index past the end still reports the number of sets along with the error, so a caller can
// learn the count from any call. The pointer leads into sets_, so it is valid no longer than this
// format object lives.
FormatDescription::ParameterSet ParameterSetFormat::parameterSetAt(std::size_t index) const {
    if (index >= sets_.size()) return {CodecStatusCode::parameter, nullptr, 0, sets_.size()};
    // An empty set still has an address: it exists, with no bytes.
    static const std::uint8_t none = 0;
    const Bytes& set = sets_[index];
    return {CodecStatusCode::ok, set.empty() ? &none : set.data(), set.size(), sets_.size()};
}

// An unset duration gives the default of 250 frames and a duration of zero or less gives 0,
// meaning no limit. Otherwise seconds are turned into frames: 2.0 s at 60 frames per second is
// 120.
int CodecSettings::keyFrameInterval() const {
    if (!maxKeyFrameIntervalDuration) return defaultKeyFrameInterval;
    if (*maxKeyFrameIntervalDuration <= 0) return 0;
    const double frames = *maxKeyFrameIntervalDuration * static_cast<double>(framesPerSecond);
    // The lower bound keeps a very short duration from turning into "no limit": 0.001 s at 60
    // frames per second rounds to 0 and is raised to 1, so that every frame is a key frame. The
    // upper bound keeps the result inside an int.
    return static_cast<int>(std::clamp(std::round(frames), 1.0, 1e9));
}

std::int64_t CodecSettings::maxBitRate() const {
    return lowLatencyRateControl ? bitRate + bitRate / 2 : bitRate;
}

std::int64_t CodecSettings::bufferBits() const {
    if (!lowLatencyRateControl) return bitRate;
    // At 8,000,000 bits per second and 60 frames per second the peak is 12,000,000 and the buffer
    // 200,000 bits. The floor matters at tiny rates: 1000 bits per second gives 1500 / 60 = 25,
    // raised to 1000, which is still one whole kilobit for a library that counts in kilobits.
    return std::max<std::int64_t>(maxBitRate() / std::max<std::int64_t>(framesPerSecond, 1), 1000);
}

namespace {

// Lets numeric properties be given as an integer or a double. A value of another type, a bool
// included, yields nothing, which setProperty answers with a parameter error.
std::optional<double> numberOf(const PropertyValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    return std::nullopt;
}

// Converts to microseconds, with a timescale of zero or less giving 0 instead of a division by
// zero.
std::int64_t micros(const MediaTime& t) {
    if (t.timescale <= 0) return 0;
    const std::int64_t scale = t.timescale;
    // Whole seconds and the remainder are converted separately, since multiplying the full value
    // by a million first could overflow for large values. With value 100 and timescale 60 this is
    // 1 * 1,000,000 + 40 * 1,000,000 / 60 = 1,666,666.
    return t.value / scale * 1'000'000 + t.value % scale * 1'000'000 / scale;
}

// The session object is the owner's side and Core is the part shared with the output thread. Lock
// order is prepareMutex_ before the core's mutex, and handlers are called with neither held, so a
// handler may call back into the session.
class LinuxCompressionSession final : public CompressionSession {
  public:
    // Only copies the request into the settings. No codec is opened and no thread started until
    // prepareToEncodeFrames, so properties set before then cost nothing.
    explicit LinuxCompressionSession(const SessionRequest& request)
        : request_(request), core_(std::make_shared<Core>()) {
        CodecSettings& s = core_->settings;
        s.codecType = request.codecType;
        s.width = request.width;
        s.height = request.height;
        s.fullRange = request.sourcePixelFormat == PixelFormat::yuv420Full;
        s.lowLatencyRateControl = request.requirements.enableLowLatencyRateControl.value_or(false);
        s.hardwareAllowed =
            request.requirements.enableHardwareAcceleratedVideoEncoder.value_or(true);
    }

    ~LinuxCompressionSession() override { invalidate(); }

    // Changes are made on a copy that is stored only at the end, so a rejected value leaves the
    // settings as they were. The codec itself is not touched here; after preparation only a flag
    // is raised for the output thread.
    CodecStatus setProperty(std::string_view key, const PropertyValue& value) override {
        namespace P = SessionProperty;
        std::lock_guard lock(core_->mutex);
        if (core_->invalid) return CodecStatusCode::invalidSession;
        CodecSettings next = core_->settings;
        const bool* flag = std::get_if<bool>(&value);
        const std::optional<double> number = numberOf(value);
        if (key == P::realTime || key == P::allowFrameReordering || key == P::prioritizeSpeed) {
            if (!flag) return CodecStatusCode::parameter;
            (key == P::realTime               ? next.realTime
             : key == P::allowFrameReordering ? next.allowFrameReordering
                                              : next.prioritizeSpeed) = *flag;
        } else if (key == P::expectedFrameRate) {
            // The range is tested as a negated "inside" condition so that NaN, for which every
            // comparison is false, is rejected too. The same form guards the other numeric
            // properties.
            if (!number || !(*number >= 1 && *number <= 1000)) return CodecStatusCode::parameter;
            // Rates are rounded to whole frames, so 59.94 is stored, and read back, as 60.
            next.framesPerSecond = static_cast<std::int64_t>(std::lround(*number));
        } else if (key == P::averageBitRate) {
            if (!number || !(*number >= 1000 && *number <= 2e9)) return CodecStatusCode::parameter;
            next.bitRate = static_cast<std::int64_t>(*number);
        } else if (key == P::maxFrameDelayCount) {
            if (!number || !(*number >= 0 && *number <= 64)) return CodecStatusCode::parameter;
            next.maxFrameDelayCount = static_cast<std::int64_t>(*number);
        } else if (key == P::maxKeyFrameIntervalDuration) {
            if (!number || !(*number >= 0 && *number <= 1e6)) return CodecStatusCode::parameter;
            next.maxKeyFrameIntervalDuration = *number;
        } else if (key == P::encoderID || key == P::usingHardware || key == P::profileLevel ||
                   key == P::maxKeyFrameInterval) {
            return CodecStatusCode::propertyReadOnly;
        } else {
            // Temporal layers, long-term references and the rest have no counterpart here.
            return CodecStatusCode::propertyNotSupported;
        }
        // Before preparation no flag is needed, because the codec is opened with whatever settings
        // stand then. Afterwards a difference in anything but the bit rate calls for a reopen,
        // which also carries a new rate since the full settings are used; a difference in the rate
        // alone takes the cheaper path.
        if (core_->prepared) {
            if (!sameExceptRate(next, core_->settings)) {
                core_->reopen = true;
            } else if (next.bitRate != core_->settings.bitRate) {
                core_->rateChanged = true;
            }
        }
        core_->settings = next;
        return CodecStatusCode::ok;
    }

    // Settings are reported as requested, which may be ahead of what the running codec uses until
    // the next frame. The encoder name, the hardware flag and the profile come from what publish
    // stored at the last opening.
    PropertyReading copyProperty(std::string_view key) const override {
        namespace P = SessionProperty;
        std::lock_guard lock(core_->mutex);
        if (core_->invalid) return {CodecStatusCode::invalidSession, std::nullopt};
        const CodecSettings& s = core_->settings;
        if (key == P::realTime) return {0, s.realTime};
        if (key == P::allowFrameReordering) return {0, s.allowFrameReordering};
        if (key == P::prioritizeSpeed) return {0, s.prioritizeSpeed};
        if (key == P::expectedFrameRate) return {0, s.framesPerSecond};
        if (key == P::averageBitRate) return {0, s.bitRate};
        if (key == P::maxKeyFrameInterval) return {0, std::int64_t{s.keyFrameInterval()}};
        if (key == P::maxFrameDelayCount) {
            // A property that is supported but was not set answers with an ok status and no value,
            // unlike an unknown key, which gives an error status.
            if (!s.maxFrameDelayCount) return {0, std::nullopt};
            return {0, *s.maxFrameDelayCount};
        }
        if (key == P::maxKeyFrameIntervalDuration) {
            if (!s.maxKeyFrameIntervalDuration) return {0, std::nullopt};
            return {0, *s.maxKeyFrameIntervalDuration};
        }
        if (key == P::encoderID)
            return {0, core_->encoderID.empty() ? plannedEncoderID() : core_->encoderID};
        if (key == P::usingHardware) return {0, core_->hardware};
        if (key == P::profileLevel) {
            // Not every parameter set carries a profile, so each is tried until one yields a name.
            // Before the codec is opened there is no format and the reading has no value.
            if (core_->format) {
                for (const auto& set : core_->format->sets()) {
                    if (auto name = NalUnits::profileLevel(set, s.hevc())) return {0, *name};
                }
            }
            return {0, std::nullopt};
        }
        return {CodecStatusCode::propertyNotSupported, std::nullopt};
    }

    std::variant<std::vector<std::string>, CodecStatus> supportedPropertyKeys() const override {
        namespace P = SessionProperty;
        std::vector<std::string> keys;
        for (auto key :
             {P::realTime, P::expectedFrameRate, P::averageBitRate, P::allowFrameReordering,
              P::prioritizeSpeed, P::maxFrameDelayCount, P::maxKeyFrameIntervalDuration,
              P::maxKeyFrameInterval, P::encoderID, P::usingHardware, P::profileLevel}) {
            keys.emplace_back(key);
        }
        return keys;
    }

    // Opens the codec and starts the output thread once; later calls return ok at once.
    // encodeFrame calls this for every frame, so an explicit call merely moves the opening cost
    // ahead of the first frame.
    CodecStatus prepareToEncodeFrames() override {
        // Held for the whole call so that two threads arriving together cannot both open a codec
        // and start a thread. The second one waits, then finds the session prepared.
        std::lock_guard prepareLock(prepareMutex_);
        CodecSettings settings;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->invalid) return CodecStatusCode::invalidSession;
            if (core_->prepared) return CodecStatusCode::ok;
            settings = core_->settings;
        }
        // Opening can be slow, so it runs on a copy of the settings without the core's mutex,
        // leaving property calls free to proceed.
        BackendOpening opening = openBackend(settings);
        // A failed opening leaves the session unprepared, so a later call tries again with the
        // settings of that time.
        if (opening.status != CodecStatusCode::ok) return opening.status;
        {
            std::lock_guard lock(core_->mutex);
            core_->backend = std::move(opening.backend);
            core_->openSettings = settings;
            publish(*core_);
            core_->prepared = true;
            core_->reopen = false;
            core_->rateChanged = false;
            // A property may have changed while the codec was being opened, when setProperty did
            // not yet raise flags. Comparing against the copy that was opened catches such a
            // change for the first frame.
            if (!sameExceptRate(core_->settings, settings))
                core_->reopen = true;
            else if (core_->settings.bitRate != settings.bitRate)
                core_->rateChanged = true;
        }
        // The thread holds the core and not the session, so it can go on safely to its end when
        // invalidate detaches it and the session is destroyed.
        thread_ = std::thread([core = core_] { run(core); });
        // Kept apart from thread_, whose own id becomes empty once it is joined or detached.
        workerID_ = thread_.get_id();
        return CodecStatusCode::ok;
    }

    // An ok status means only that the frame was queued; the codec's result reaches the handler
    // later on the output thread. Errors returned here come without a handler call.
    CodecStatus encodeFrame(PixelBufferRef image, MediaTime presentationTime,
                            std::optional<FrameProperties> properties,
                            OutputHandler handler) override {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->invalid) return CodecStatusCode::invalidSession;
        }
        // The size must match the request exactly, but the pixel format may be any supported one,
        // since encodeOne converts BGRA frames.
        if (!image || image->width() != request_.width || image->height() != request_.height ||
            !PixelFormat::isSupported(image->pixelFormat())) {
            return CodecStatusCode::parameter;
        }
        if (CodecStatus s = prepareToEncodeFrames(); s != CodecStatusCode::ok) return s;
        {
            std::lock_guard lock(core_->mutex);
            // Asked again because the session can be invalidated while the codec is being
            // prepared; a job queued after that would never be taken up.
            if (core_->invalid) return CodecStatusCode::invalidSession;
            core_->jobs.push_back(Job{std::move(image), presentationTime,
                                      properties && properties->forceKeyFrame, std::move(handler),
                                      nullptr});
        }
        core_->wake.notify_one();
        return CodecStatusCode::ok;
    }

    // Blocks until the frames queued before this call have been answered. It queues a marker job
    // behind them and waits for the output thread to reach it.
    CodecStatus completeFrames() override {
        // Called from a handler, the wait would be for the very thread that is waiting, and would
        // never end.
        if (std::this_thread::get_id() == workerID_) return CodecStatusCode::parameter;
        auto done = std::make_shared<Barrier>();
        {
            std::lock_guard lock(core_->mutex);
            if (core_->invalid) return CodecStatusCode::invalidSession;
            if (!core_->prepared) return CodecStatusCode::ok;
            core_->jobs.push_back(Job{nullptr, {}, false, nullptr, done});
        }
        core_->wake.notify_one();
        std::unique_lock lock(done->mutex);
        // The flag is tested before sleeping, so a barrier reached before this line is not missed.
        done->changed.wait(lock, [&] { return done->reached; });
        return CodecStatusCode::ok;
    }

    // Stops the session for good; a second call does nothing. Frames still in the queue are
    // dropped without a handler call, while a frame already being encoded is finished first.
    void invalidate() override {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->invalid) return;
            core_->invalid = true;
            // Moving the jobs out lets their images and handlers be destroyed after the lock is
            // released, so that whatever a handler's destruction sets off does not run under the
            // mutex.
            dropped.swap(core_->jobs);
        }
        core_->wake.notify_all();
        for (auto& job : dropped) {
            // The output thread stops without looking at the queue again, so callers blocked in
            // completeFrames have to be released here.
            if (job.barrier) job.barrier->reach();
        }
        if (!thread_.joinable()) return;
        // A handler may let the last owner go on the output thread itself; that thread then
        // finishes on its own after the handler returns.
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

  private:
    // A one-time signal, shared by the waiting caller and the queued job so that it outlives
    // whichever lets go first.
    struct Barrier {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        void reach() {
            {
                std::lock_guard lock(mutex);
                reached = true;
            }
            changed.notify_all();
        }
    };

    // Either a frame or, when barrier is set, a marker without image or handler that makes the
    // output thread empty the codec.
    struct Job {
        PixelBufferRef image;
        MediaTime pts;
        bool forceKey = false;
        OutputHandler handler;
        std::shared_ptr<Barrier> barrier;
    };

    // The mutex guards the fields down to `hardware`. The fields after them are used by the output
    // thread without a lock, except that replacing the backend is done under it.
    struct Core {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        bool invalid = false;
        bool prepared = false;
        CodecSettings settings;
        bool rateChanged = false;
        bool reopen = false;
        // Published by whoever opens the codec, read by property queries.
        std::shared_ptr<const ParameterSetFormat> format;
        std::string encoderID;
        bool hardware = false;

        // The output thread's own.
        std::unique_ptr<CodecBackend> backend;
        CodecSettings openSettings;
        // One handler for each frame given to the codec and not yet answered, oldest first. An
        // entry may be an empty handler, which still has to keep its place.
        std::deque<OutputHandler> inCodec;
        // Set once held frames were drained, after which the backend takes no more frames and must
        // be replaced.
        bool drained = false;
        bool keyNext = false;
        std::int64_t lastPtsMicros = INT64_MIN;
        std::shared_ptr<PixelBufferPool> conversionPool;
    };

    // Decides between a reopen and a change of rate alone. A field added to CodecSettings has to
    // be added here as well, or a change to it on a running session goes unnoticed.
    static bool sameExceptRate(const CodecSettings& a, const CodecSettings& b) {
        return a.codecType == b.codecType && a.width == b.width && a.height == b.height &&
               a.fullRange == b.fullRange && a.realTime == b.realTime &&
               a.framesPerSecond == b.framesPerSecond &&
               a.allowFrameReordering == b.allowFrameReordering &&
               a.prioritizeSpeed == b.prioritizeSpeed &&
               a.lowLatencyRateControl == b.lowLatencyRateControl &&
               a.maxFrameDelayCount == b.maxFrameDelayCount &&
               a.maxKeyFrameIntervalDuration == b.maxKeyFrameIntervalDuration &&
               a.hardwareAllowed == b.hardwareAllowed;
    }

    // Names the software encoder for queries made before opening; the name published by the opened
    // backend then replaces it, which may be a VAAPI one.
    std::string plannedEncoderID() const {
        return request_.codecType == CodecType::hevc ? "libx265" : "libx264";
    }

    static BackendOpening openBackend(const CodecSettings& settings) {
        if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 ||
            settings.height % 2 != 0) {
            return {CodecStatusCode::parameter, nullptr};
        }
        // Hardware is tried first, and a failure to open it is not reported but falls through to
        // the software encoder. Only the software encoder's status reaches the caller.
        if (settings.hardwareAllowed && vaapiAvailable() &&
            avcodecHasEncoder(settings.hevc() ? "hevc_vaapi" : "h264_vaapi")) {
            BackendOpening hardware = openAvcodecBackend(settings, true);
            if (hardware.status == CodecStatusCode::ok) return hardware;
        }
        return settings.hevc() ? openX265Backend(settings) : openAvcodecBackend(settings, false);
    }

    // The caller holds the core's mutex.
    static void publish(Core& core) {
        // A new format object is made each time instead of changing the old one, because samples
        // already handed out keep sharing theirs.
        core.format = std::make_shared<ParameterSetFormat>(core.backend->parameterSets());
        core.encoderID = core.backend->encoderID();
        core.hardware = core.backend->hardware();
    }

    static void run(const std::shared_ptr<Core>& core) {
        for (;;) {
            Job job;
            bool rate = false;
            bool reopen = false;
            CodecSettings settings;
            {
                std::unique_lock lock(core->mutex);
                // Invalidation is tested before the queue, so waiting jobs do not delay the end of
                // the thread.
                core->wake.wait(lock, [&] { return core->invalid || !core->jobs.empty(); });
                if (core->invalid) break;
                job = std::move(core->jobs.front());
                core->jobs.pop_front();
                rate = std::exchange(core->rateChanged, false);
                reopen = std::exchange(core->reopen, false);
                settings = core->settings;
            }
            if (job.barrier) {
                finishHeldFrames(*core);
                job.barrier->reach();
                continue;
            }
            // The lock is released by now, so callers can queue frames and change properties while
            // this one is being encoded.
            encodeOne(core, std::move(job), settings, rate, reopen);
        }
        // The thread closes the codec itself, so no encode call can be under way when it goes.
        std::lock_guard lock(core->mutex);
        core->backend.reset();
    }

    // Answers the frames the codec still holds; the codec then takes no more and is reopened
    // before the next frame.
    static void finishHeldFrames(Core& core) {
        // With nothing held the codec is left alone and stays usable, sparing a reopen and the key
        // frame that comes with it.
        if (!core.backend || core.inCodec.empty()) return;
        std::vector<Bytes> units;
        const CodecStatus status = core.backend->drain(units);
        // Units that came out are delivered even when the drain failed part of the way.
        deliver(core, units);
        // Frames left without an access unit are still answered, marked as dropped. The status is
        // the drain's own, so it can be ok together with the dropped flag.
        while (!core.inCodec.empty()) {
            auto handler = std::move(core.inCodec.front());
            core.inCodec.pop_front();
            if (handler)
                handler(status, EncodeInfo::asynchronous | EncodeInfo::frameDropped, std::nullopt);
        }
        core.drained = true;
    }

    // Encodes one frame, first bringing the codec in line with the settings. The frame's handler
    // either is answered here or waits in inCodec for a later access unit.
    static void encodeOne(const std::shared_ptr<Core>& core, Job job, const CodecSettings& settings,
                          bool rate, bool reopen) {
        // The order of the tests matters: the backend is asked to change its rate only when it
        // exists, can still take frames and is not about to be replaced. A refusal leads to the
        // same reopening.
        if (reopen || core->drained || !core->backend ||
            (rate && !core->backend->changeBitRate(settings))) {
            // Held frames must be answered before the backend holding them is replaced. This comes
            // before the lock below, because delivering takes the same mutex and calls handlers.
            finishHeldFrames(*core);
            BackendOpening opening = openBackend(settings);
            std::lock_guard lock(core->mutex);
            // After a failed opening the backend is null. This frame is then answered with an
            // error, and the next one tries to open again.
            core->backend = std::move(opening.backend);
            core->drained = false;
            if (core->backend) {
                core->openSettings = settings;
                publish(*core);
                core->keyNext = true;
            }
        } else if (rate) {
            core->openSettings.bitRate = settings.bitRate;
        }
        if (!core->backend) {
            if (job.handler) job.handler(CodecStatusCode::encoderMalfunction, 0, std::nullopt);
            return;
        }

        PixelBufferRef image = std::move(job.image);
        // Backends take NV12, so BGRA frames are converted into a pooled buffer; the pool is made
        // only once such a frame arrives.
        if (image->pixelFormat() == PixelFormat::bgra) {
            if (!core->conversionPool) core->conversionPool = PixelBufferPool::make(2);
            auto converted = core->conversionPool->make(PixelFormat::yuv420Video, image->width(),
                                                        image->height());
            convertFromBGRA(image->plane(0).data, image->plane(0).bytesPerRow, *converted);
            image = std::move(converted);
        }
        std::int64_t pts = micros(job.pts);
        // Timestamps given to the codec always rise, even if the caller repeats or goes back.
        // After 1,000,000 a second frame with the same time gets 1,000,001, and one at 900,000
        // following it gets 1,000,002.
        if (pts <= core->lastPtsMicros) pts = core->lastPtsMicros + 1;
        core->lastPtsMicros = pts;

        // Queued before encoding because the access unit for this very frame may come out of the
        // same call, and deliver looks for its handler here.
        core->inCodec.push_back(std::move(job.handler));
        std::vector<Bytes> units;
        const bool key = job.forceKey || std::exchange(core->keyNext, false);
        const CodecStatus status = core->backend->encode(*image, pts, key, units);
        if (status != CodecStatusCode::ok) {
            // The failed frame's handler is the newest entry. It is taken back out before
            // delivering, so that units which did come out go to older frames and this one gets
            // only the error.
            auto handler = std::move(core->inCodec.back());
            core->inCodec.pop_back();
            deliver(*core, units);
            if (handler) handler(status, EncodeInfo::asynchronous, std::nullopt);
            return;
        }
        deliver(*core, units);
    }

    // Hands each access unit to the oldest frame waiting for one.
    static void deliver(Core& core, std::vector<Bytes>& units) {
        // Read from openSettings, which belongs to this thread, so no lock is needed.
        const bool hevc = core.openSettings.hevc();
        for (auto& unit : units) {
            // Units beyond the number of waiting frames have nobody to go to and are discarded.
            if (core.inCodec.empty()) break;
            auto handler = std::move(core.inCodec.front());
            core.inCodec.pop_front();
            EncodedSample sample = makeSample(core, std::move(unit), hevc);
            if (handler) handler(CodecStatusCode::ok, EncodeInfo::asynchronous, std::move(sample));
        }
    }

    // Derives a sample's attachments from its NAL units and pairs it with the parameter sets it is
    // to be decoded with. A unit that cannot be split is passed on unchanged and marked as neither
    // a key frame nor referenced.
    static EncodedSample makeSample(Core& core, Bytes unit, bool hevc) {
        auto parts = NalUnits::splitLengthPrefixed(unit);
        bool key = false;
        bool referenced = false;
        bool inBandSets = false;
        if (parts) {
            for (auto part : *parts) {
                key = key || NalUnits::isIDRSlice(part, hevc);
                referenced = referenced || NalUnits::isReferenceSlice(part, hevc);
                inBandSets = inBandSets || NalUnits::isParameterSet(part, hevc);
            }
        }
        std::shared_ptr<const ParameterSetFormat> format;
        // This can be true only when the split succeeded, so `parts` may be dereferenced below.
        if (inBandSets) {
            // Parameter sets that come inside the frame travel with the format instead.
            std::vector<Bytes> sets;
            Bytes rest;
            for (auto part : *parts) {
                if (NalUnits::isParameterSet(part, hevc)) {
                    sets.emplace_back(part.begin(), part.end());
                } else {
                    NalUnits::appendLengthPrefixed(part, rest);
                }
            }
            unit = std::move(rest);
            std::lock_guard lock(core.mutex);
            // The sets also replace the shared format, so following samples without sets of their
            // own refer to these, as do queries for the profile.
            core.format = std::make_shared<ParameterSetFormat>(std::move(sets));
            format = core.format;
        } else {
            std::lock_guard lock(core.mutex);
            format = core.format;
        }
        SampleAttachments attachments;
        // Set only for frames that are not key frames; on a key frame the attachment stays absent
        // instead of being false.
        if (!key) attachments.notSync = true;
        attachments.dependsOnOthers = !key;
        attachments.isDependedOnByOthers = referenced;
        EncodedSample sample;
        sample.data = std::move(unit);
        sample.attachments = std::vector<SampleAttachments>{attachments};
        sample.format = std::move(format);
        return sample;
    }

    // Never changes after construction, so encodeFrame can check sizes against it without a lock.
    const SessionRequest request_;
    std::shared_ptr<Core> core_;
    std::mutex prepareMutex_;
    std::thread thread_;
    std::thread::id workerID_;
};

}  // namespace

// Rejects what can be known to fail without opening a codec. Width and height must be even because
// 4:2:0 chroma has half the size in both directions.
SessionCreation makeCompressionSession(const SessionRequest& request) {
    if (request.codecType != CodecType::h264 && request.codecType != CodecType::hevc)
        return {CodecStatusCode::encoderNotFound, nullptr};
    if (request.width <= 0 || request.height <= 0 || request.width % 2 != 0 ||
        request.height % 2 != 0 || !PixelFormat::isSupported(request.sourcePixelFormat)) {
        return {CodecStatusCode::parameter, nullptr};
    }
    // Only H.264 needs this test, since its encoders depend on the libavcodec build. HEVC can fall
    // back on libx265, which is called directly.
    if (request.codecType == CodecType::h264 && !avcodecHasEncoder("libx264") &&
        !(vaapiAvailable() && avcodecHasEncoder("h264_vaapi"))) {
        return {CodecStatusCode::encoderNotFound, nullptr};
    }
    return {CodecStatusCode::ok, std::make_unique<LinuxCompressionSession>(request)};
}

// Lists the software encoder first and the VAAPI one after it. A codec type other than H.264 and
// HEVC gives an empty list, not an error.
std::vector<std::map<std::string, PropertyValue>> videoEncoderList(std::uint32_t codecType) {
    std::vector<std::map<std::string, PropertyValue>> list;
    const bool hevc = codecType == CodecType::hevc;
    if (!hevc && codecType != CodecType::h264) return list;
    auto entry = [&](std::string id, std::string name, bool hardware) {
        list.push_back({{"EncoderID", id},
                        {"EncoderName", std::move(name)},
                        {"CodecType", static_cast<std::int64_t>(codecType)},
                        {"CodecName", std::string(hevc ? "HEVC" : "H.264")},
                        {"IsHardwareAccelerated", hardware}});
    };
    if (hevc) {
        entry("libx265", "x265 " + x265Version(), false);
    } else if (avcodecHasEncoder("libx264")) {
        entry("libx264", "x264 through libavcodec", false);
    }
    const char* vaapi = hevc ? "hevc_vaapi" : "h264_vaapi";
    // The build is asked first, so no device is probed for an encoder that libavcodec does not
    // offer.
    if (avcodecHasEncoder(vaapi) && vaapiAvailable()) entry(vaapi, "VAAPI", true);
    return list;
}

}  // namespace duvela::platform
