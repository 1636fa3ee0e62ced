// H.264 through libavcodec's libx264 encoder, and either codec through a VAAPI encoder.
#include <sched.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "Platform/Codec/LinuxCodecBackend.h"
#include "Platform/Codec/NalUnits.h"

namespace duvela::platform {

namespace {

void quietLibraryLog() {
    // The log level belongs to the whole process, so it is set once and later calls leave it
    // alone.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// The CPUs this process may run on.
int allowedCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts what this process is lent: pinned to 2 CPUs of 16, it gives 2.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    // The fallback counts the machine's CPUs; the library may answer 0 for unknown, hence the
    // floor of 1.
    return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

// x264 in real time gives each of its threads a slice of every frame, one thread per CPU it may
// run on; with fewer than four slices its rate control follows a lowered rate only slowly (half
// the rate asked for, the next two seconds came out at 1.16 times that with two slices and 1.29
// with one, against 1.0 with four or more). At least four everywhere: a rate change reaches the
// next frames alike on every machine, however many CPUs it has or lends this process.
constexpr int minimumSlices = 4;

// The VAAPI device shared by every hardware session of the run, opened on first use.
AVBufferRef* sharedVaapiDevice() {
    // Initialised once even when several threads arrive together. A failed opening is remembered
    // as null and not tried again in this run; a device that opened is kept until the process
    // ends.
    static AVBufferRef* device = [] {
        quietLibraryLog();
        AVBufferRef* made = nullptr;
        if (av_hwdevice_ctx_create(&made, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) {
            return static_cast<AVBufferRef*>(nullptr);
        }
        return made;
    }();
    return device;
}

// The library's free functions take the address of a pointer and set it to null; here that is the
// deleter's own copy.
struct ContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// One encoder instance behind the backend interface. open must succeed before any other call that
// touches the encoder; after that each encode sends one frame and collects whatever packets are
// ready, and drain collects the rest.
class AvcodecBackend final : public CodecBackend {
  public:
    AvcodecBackend(CodecSettings settings, bool hardware)
        : settings_(std::move(settings)), hardware_(hardware) {}
    // Drops only this object's reference, and accepts null for software sessions. The codec
    // context holds a reference of its own, so it can be freed afterwards.
    ~AvcodecBackend() override { av_buffer_unref(&frames_); }

    // Sets up the context, opens the encoder and reads its parameter sets, in that order: the
    // library takes size, format, threads and options when it opens. On failure the object is left
    // partly built and its destructor cleans up.
    CodecStatus open() {
        quietLibraryLog();
        name_ = hardware_ ? (settings_.hevc() ? "hevc_vaapi" : "h264_vaapi") : "libx264";
        if (!hardware_ && settings_.hevc()) return CodecStatusCode::encoderNotFound;
        const AVCodec* codec = avcodec_find_encoder_by_name(name_.c_str());
        if (!codec) return CodecStatusCode::encoderNotFound;
        context_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        if (!context_ || !packet_) return CodecStatusCode::allocationFailed;

        AVCodecContext* c = context_.get();
        c->width = settings_.width;
        c->height = settings_.height;
        // Ticks of one microsecond, so encode can pass its presentation times on unscaled.
        c->time_base = AVRational{1, 1'000'000};
        c->framerate = AVRational{static_cast<int>(settings_.framesPerSecond), 1};
        c->pix_fmt = AV_PIX_FMT_NV12;
        // Puts the parameter sets in the context's extradata, where the loop below finds them,
        // instead of repeating them in front of key frames.
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // With 2 CPUs this asks for 4 threads, with 16 for 16; 0 leaves the hardware encoder's
        // count to the library.
        c->thread_count = hardware_ ? 0 : std::max(allowedCPUs(), minimumSlices);
        setRates(settings_);
        const int interval = settings_.keyFrameInterval();
        // Without an interval, periodic key frames are pushed out of reach: 1,073,741,823 frames
        // are about 207 days at 60 frames a second.
        c->gop_size = interval > 0 ? interval : INT_MAX / 2;
        if (!settings_.allowFrameReordering) c->max_b_frames = 0;
        // These four fields only tell a decoder how to read the samples; no pixel is converted
        // here.
        c->color_range = settings_.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_IEC61966_2_1;
        c->colorspace = AVCOL_SPC_SMPTE170M;

        AVDictionary* options = nullptr;
        if (hardware_) {
            // Must come before the encoder is opened, which needs the frame pool. No option has
            // been set yet, so returning here leaks no dictionary.
            if (CodecStatus s = attachHardwareFrames(); s != CodecStatusCode::ok) return s;
            if (settings_.realTime) av_dict_set(&options, "async_depth", "1", 0);
        } else {
            av_dict_set(&options, "preset", settings_.preset(), 0);
            // Turns off lookahead and frame reordering in x264, so that a frame's packet comes out
            // in the same encode call instead of several frames later.
            if (settings_.realTime) av_dict_set(&options, "tune", "zerolatency", 0);
            av_dict_set(&options, "forced-idr", "1", 0);
        }
        const int opened = avcodec_open2(c, codec, &options);
        // Opening leaves the options it did not recognise in the dictionary, so it is freed on
        // success and failure alike.
        av_dict_free(&options);
        if (opened < 0) return CodecStatusCode::parameter;

        // Copied out because the extradata belongs to the context. Without extradata the size is 0
        // and the list stays empty.
        for (auto unit : NalUnits::splitAnnexB(
                 {c->extradata, static_cast<std::size_t>(std::max(c->extradata_size, 0))})) {
            if (NalUnits::isParameterSet(unit, settings_.hevc()))
                parameterSets_.emplace_back(unit.begin(), unit.end());
        }
        return CodecStatusCode::ok;
    }

    CodecStatus encode(const PixelBuffer& image, std::int64_t ptsMicros, bool forceKey,
                       std::vector<Bytes>& units) override {
        std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
        if (!frame) return CodecStatusCode::allocationFailed;
        frame->format = AV_PIX_FMT_NV12;
        frame->width = image.width();
        frame->height = image.height();
        // NV12 has two planes: full-size luma, then interleaved chroma at half the width and
        // height.
        for (int i = 0; i < 2; ++i) {
            frame->data[i] = image.plane(static_cast<std::size_t>(i)).data;
            frame->linesize[i] =
                static_cast<int>(image.plane(static_cast<std::size_t>(i)).bytesPerRow);
        }
        // The frame borrows the planes: the encoder copies them before this call returns, so a
        // reference that frees nothing keeps libavcodec from copying them first.
        frame->buf[0] = av_buffer_create(
            frame->data[0],
            PixelBuffer::storageSize(image.pixelFormat(), image.width(), image.height()),
            [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
        if (!frame->buf[0]) return CodecStatusCode::allocationFailed;
        frame->pts = ptsMicros;
        // The encoder chooses the picture type itself unless a key frame is forced.
        frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

        AVFrame* toSend = frame.get();
        std::unique_ptr<AVFrame, FrameDeleter> uploaded;
        if (hardware_) {
            uploaded.reset(av_frame_alloc());
            // Takes a surface from the pool and uploads the pixels into it.
            if (!uploaded || av_hwframe_get_buffer(frames_, uploaded.get(), 0) < 0 ||
                av_hwframe_transfer_data(uploaded.get(), frame.get(), 0) < 0) {
                return CodecStatusCode::encoderMalfunction;
            }
            // The upload carries pixels only; without these two copies the time stamp and a forced
            // key frame would be lost.
            uploaded->pts = frame->pts;
            uploaded->pict_type = frame->pict_type;
            toSend = uploaded.get();
        }
        // Each call empties the encoder's output afterwards, so a refusal for unread packets is
        // not expected and any error counts as a malfunction.
        if (avcodec_send_frame(context_.get(), toSend) < 0)
            return CodecStatusCode::encoderMalfunction;
        return receive(units);
    }

    CodecStatus drain(std::vector<Bytes>& units) override {
        // A null frame starts the flush, after which the encoder takes no more frames. A second
        // drain is refused here and reports success with no units.
        if (avcodec_send_frame(context_.get(), nullptr) < 0) return CodecStatusCode::ok;
        return receive(units);
    }

    bool changeBitRate(const CodecSettings& settings) override {
        // libx264 picks the new rate and buffer up on the next frame; VAAPI cannot.
        if (hardware_) return false;
        settings_.bitRate = settings.bitRate;
        setRates(settings);
        return true;
    }

    const std::vector<Bytes>& parameterSets() const override { return parameterSets_; }
    std::string encoderID() const override { return name_; }
    bool hardware() const override { return hardware_; }

  private:
    void setRates(const CodecSettings& settings) {
        AVCodecContext* c = context_.get();
        c->bit_rate = settings.bitRate;
        c->rc_max_rate = settings.maxBitRate();
        // The library's field is an int: a buffer of 3,000,000,000 bits is cut to 2,147,483,647
        // instead of wrapping.
        c->rc_buffer_size =
            static_cast<int>(std::min<std::int64_t>(settings.bufferBits(), INT_MAX));
    }

    CodecStatus attachHardwareFrames() {
        AVBufferRef* device = sharedVaapiDevice();
        if (!device) return CodecStatusCode::encoderNotFound;
        frames_ = av_hwframe_ctx_alloc(device);
        if (!frames_) return CodecStatusCode::allocationFailed;
        // The pool's description must be complete before it is initialised: surfaces live in VAAPI
        // memory and are filled from NV12 pictures.
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames_->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = settings_.width;
        fc->height = settings_.height;
        fc->initial_pool_size = 4;
        if (av_hwframe_ctx_init(frames_) < 0) return CodecStatusCode::encoderNotFound;
        // Replaces the NV12 format that open set, since the encoder is now fed surfaces.
        context_->pix_fmt = AV_PIX_FMT_VAAPI;
        context_->hw_frames_ctx = av_buffer_ref(frames_);
        return CodecStatusCode::ok;
    }

    // One frame may yield no packet or several, so this reads until the encoder wants more input
    // or has been flushed. Packets read before an error stay in the list.
    CodecStatus receive(std::vector<Bytes>& units) {
        for (;;) {
            const int got = avcodec_receive_packet(context_.get(), packet_.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return CodecStatusCode::ok;
            if (got < 0) return CodecStatusCode::encoderMalfunction;
            // Start codes become lengths: 00 00 00 01 before a 5-byte unit turns into 00 00 00 05.
            units.push_back(NalUnits::annexBToLengthPrefixed(
                {packet_->data, static_cast<std::size_t>(packet_->size)}));
            av_packet_unref(packet_.get());
        }
    }

    CodecSettings settings_;
    bool hardware_;
    std::string name_;
    std::unique_ptr<AVCodecContext, ContextDeleter> context_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    // Owned by hand, released in the destructor; null for software sessions.
    AVBufferRef* frames_ = nullptr;
    std::vector<Bytes> parameterSets_;
};

}  // namespace

BackendOpening openAvcodecBackend(const CodecSettings& settings, bool hardware) {
    auto backend = std::make_unique<AvcodecBackend>(settings, hardware);
    const CodecStatus status = backend->open();
    // A backend that failed to open is destroyed here, so callers get either a ready one or a
    // status with null.
    if (status != CodecStatusCode::ok) return {status, nullptr};
    return {CodecStatusCode::ok, std::move(backend)};
}

bool vaapiAvailable() {
    // The first call may open the device; later ones reuse that result. It does not tell which
    // codecs the device encodes.
    return sharedVaapiDevice() != nullptr;
}

bool avcodecHasEncoder(const char* name) {
    // Says only that the library was built with the encoder; opening it can still fail, as with a
    // VAAPI encoder on a machine without a device.
    return avcodec_find_encoder_by_name(name) != nullptr;
}

}  // namespace duvela::platform
