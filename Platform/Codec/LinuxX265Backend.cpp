// HEVC with libx265, driven directly: libavcodec's wrapper neither changes the rate while running
// nor keeps one frame in flight by default.
#include <libyuv/planar_functions.h>
#include <x265.h>

#include <algorithm>
#include <mutex>

#include "Platform/Codec/LinuxCodecBackend.h"
#include "Platform/Codec/NalUnits.h"

namespace duvela::platform {

namespace {

// Opening the first encoder sets up the library's process-wide tables.
std::mutex& openMutex() {
    // Created on first use, which the language makes safe when several threads arrive at once. All
    // backends share it, so opening and closing encoders in different sessions take turns.
    static std::mutex mutex;
    return mutex;
}

// open must succeed before any other work is asked of the object; openX265Backend sees to that and
// discards a backend that failed. The parameters stay allocated as long as the encoder, because
// each picture is initialised from them.
class X265Backend final : public CodecBackend {
  public:
    explicit X265Backend(CodecSettings settings) : settings_(std::move(settings)) {}

    // Also cleans up after an open that stopped halfway, hence the tests for null. The encoder is
    // closed before its parameters are freed.
    ~X265Backend() override {
        std::lock_guard lock(openMutex());
        if (encoder_) x265_encoder_close(encoder_);
        if (param_) x265_param_free(param_);
    }

    // Returns at the first failure and leaves whatever was allocated to the destructor.
    CodecStatus open() {
        std::lock_guard lock(openMutex());
        param_ = x265_param_alloc();
        if (!param_) return CodecStatusCode::allocationFailed;
        // This fills in the whole parameter set, so it has to come before the individual settings,
        // which would otherwise be overwritten. The zerolatency tune turns off lookahead and
        // B-frames.
        if (x265_param_default_preset(param_, settings_.preset(),
                                      settings_.realTime ? "zerolatency" : nullptr) < 0) {
            return CodecStatusCode::parameter;
        }
        x265_param* p = param_;
        p->logLevel = X265_LOG_ERROR;
        p->sourceWidth = settings_.width;
        p->sourceHeight = settings_.height;
        p->fpsNum = static_cast<std::uint32_t>(settings_.framesPerSecond);
        p->fpsDenom = 1;
        p->internalCsp = X265_CSP_I420;
        // One frame in flight unless the caller allows the encoder to hold more.
        p->frameNumThreads = settings_.maxFrameDelayCount
                                 ? static_cast<int>(std::clamp<std::int64_t>(
                                       *settings_.maxFrameDelayCount + 1, 1, 16))
                                 : 1;
        // Without Annex B start codes every NAL unit is preceded by a four-byte length. The
        // session's splitting and the skip of four bytes in collectParameterSets both rely on it.
        p->bAnnexB = 0;
        // Parameter sets are not repeated in front of key frames; they are fetched once below and
        // travel with the sample's format.
        p->bRepeatHeaders = 0;
        p->bEmitInfoSEI = 0;
        // With closed groups key frames are IDR frames, the kind by which the session recognises a
        // sync sample.
        p->bOpenGOP = 0;
        const int interval = settings_.keyFrameInterval();
        // The two sides mark "no limit" differently: 0 in the settings, a negative number in x265,
        // where 0 would make every frame an intra frame.
        p->keyframeMax = interval > 0 ? interval : -1;
        // Only switches B-frames off. When reordering is allowed, the number chosen by the preset
        // and tune stands.
        if (!settings_.allowFrameReordering) p->bframes = 0;
        p->vui.bEnableVideoSignalTypePresentFlag = 1;
        p->vui.bEnableVideoFullRangeFlag = settings_.fullRange ? 1 : 0;
        p->vui.bEnableColorDescriptionPresentFlag = 1;
        p->vui.colorPrimaries = 1;            // BT.709
        p->vui.transferCharacteristics = 13;  // IEC 61966-2-1
        p->vui.matrixCoeffs = 6;              // BT.601
        p->rc.rateControlMode = X265_RC_ABR;
        setRates(p, settings_);

        encoder_ = x265_encoder_open(p);
        if (!encoder_) return CodecStatusCode::parameter;
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        // Fetched while opening, because the session publishes the parameter sets before the first
        // frame is encoded.
        if (x265_encoder_headers(encoder_, &nals, &count) < 0) return CodecStatusCode::parameter;
        collectParameterSets(nals, count);
        return CodecStatusCode::ok;
    }

    // NV12 keeps U and V interleaved in one plane, while the I420 input chosen in open needs them
    // apart, so the chroma is split first. Luma is passed without a copy.
    CodecStatus encode(const PixelBuffer& image, std::int64_t ptsMicros, bool forceKey,
                       std::vector<Bytes>& units) override {
        const PixelPlane& luma = image.plane(0);
        const PixelPlane& chroma = image.plane(1);
        const std::size_t chromaSize =
            static_cast<std::size_t>(chroma.width) * static_cast<std::size_t>(chroma.height);
        // The buffers are kept between frames, so for a constant size only the first frame
        // allocates. A 1920x1080 frame needs 960 * 540 = 518,400 bytes for each.
        u_.resize(chromaSize);
        v_.resize(chromaSize);
        libyuv::SplitUVPlane(chroma.data, static_cast<int>(chroma.bytesPerRow), u_.data(),
                             chroma.width, v_.data(), chroma.width, chroma.width, chroma.height);

        x265_picture picture;
        x265_picture_init(param_, &picture);
        picture.planes[0] = luma.data;
        picture.planes[1] = u_.data();
        picture.planes[2] = v_.data();
        // The source rows may be padded, so luma uses its own stride, while the split chroma rows
        // are packed and their stride equals their width.
        picture.stride[0] = static_cast<int>(luma.bytesPerRow);
        picture.stride[1] = chroma.width;
        picture.stride[2] = chroma.width;
        picture.pts = ptsMicros;
        // A forced key frame is requested as IDR; otherwise x265 picks the type within the key
        // frame interval.
        picture.sliceType = forceKey ? X265_TYPE_IDR : X265_TYPE_AUTO;
        return run(&picture, units);
    }

    // Calls the encoder without input until a call yields nothing, with 64 calls as the upper
    // limit. If three calls give a unit each and the fourth none, the loop ends after four. On an
    // error the units gathered so far stay in `units`.
    CodecStatus drain(std::vector<Bytes>& units) override {
        for (int guard = 0; guard < 64; ++guard) {
            const std::size_t before = units.size();
            if (CodecStatus s = run(nullptr, units); s != CodecStatusCode::ok) return s;
            if (units.size() == before) break;
        }
        return CodecStatusCode::ok;
    }

    // The library takes a new rate only when it is opened: a reconfigure is accepted and then
    // has no effect on the rate control. The session reopens instead.
    bool changeBitRate(const CodecSettings&) override { return false; }

    const std::vector<Bytes>& parameterSets() const override { return parameterSets_; }
    std::string encoderID() const override { return "libx265"; }
    bool hardware() const override { return false; }

  private:
    // x265 counts in kilobits. With low-latency rate control, 8,000,000 bits per second at 60
    // frames gives a rate of 8000, a peak of 12,000 and a buffer of 200. The floor of 1 keeps a
    // small value from becoming 0, which would switch the buffer limit off.
    static void setRates(x265_param* p, const CodecSettings& settings) {
        auto kbps = [](std::int64_t bits) {
            return static_cast<int>(std::max<std::int64_t>(bits / 1000, 1));
        };
        p->rc.bitrate = kbps(settings.bitRate);
        p->rc.vbvMaxBitrate = kbps(settings.maxBitRate());
        p->rc.vbvBufferSize = kbps(settings.bufferBits());
    }

    // Shared by encode and drain, with a null input meaning flush. One call adds at most one
    // access unit.
    CodecStatus run(x265_picture* input, std::vector<Bytes>& units) {
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        x265_picture output;
        x265_picture_init(param_, &output);
        const int encoded = x265_encoder_encode(encoder_, &nals, &count, input, &output);
        if (encoded < 0) return CodecStatusCode::encoderMalfunction;
        // No output is not an error: the encoder has kept the frame, or has nothing left to flush.
        if (count == 0) return CodecStatusCode::ok;
        // The units are already length-prefixed and lie one after another.
        Bytes unit;
        // The payloads belong to the encoder and last only until its next call, so they are
        // copied. Adding up the sizes first means a single allocation.
        std::size_t total = 0;
        for (std::uint32_t i = 0; i < count; ++i) total += nals[i].sizeBytes;
        unit.reserve(total);
        for (std::uint32_t i = 0; i < count; ++i)
            unit.insert(unit.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
        units.push_back(std::move(unit));
        return CodecStatusCode::ok;
    }

    void collectParameterSets(const x265_nal* nals, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            // Skips entries that hold no more than the length prefix; the subtraction below would
            // leave nothing, or wrap around.
            if (nals[i].sizeBytes <= 4) continue;
            NalUnits::Unit unit(nals[i].payload + 4, nals[i].sizeBytes - 4);
            if (NalUnits::isParameterSet(unit, true))
                parameterSets_.emplace_back(unit.begin(), unit.end());
        }
    }

    CodecSettings settings_;
    x265_param* param_ = nullptr;
    x265_encoder* encoder_ = nullptr;
    std::vector<Bytes> parameterSets_;
    std::vector<std::uint8_t> u_;
    std::vector<std::uint8_t> v_;
};

}  // namespace

// When open fails the backend is destroyed on return, which releases whatever it had allocated.
BackendOpening openX265Backend(const CodecSettings& settings) {
    auto backend = std::make_unique<X265Backend>(settings);
    const CodecStatus status = backend->open();
    if (status != CodecStatusCode::ok) return {status, nullptr};
    return {CodecStatusCode::ok, std::move(backend)};
}

std::string x265Version() {
    return x265_version_str ? x265_version_str : "unknown";
}

}  // namespace duvela::platform
