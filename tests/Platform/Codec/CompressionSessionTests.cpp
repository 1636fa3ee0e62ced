// The Linux compression session with the real codecs at small sizes: what it hands out, that a
// decoder accepts it, and how it behaves at its edges.
#include "Platform/Codec/CompressionSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/Codec/NalUnits.h"
#include "tests/support/CodecLeakSuppression.h"
#include "tests/support/VideoDecoding.h"

namespace duvela::platform {
namespace {

constexpr int width = 320;
constexpr int height = 240;

// What one call of an output handler delivered; sample is empty when the call carried no encoded
// frame.
struct Output {
    CodecStatus status = 0;
    std::uint32_t flags = 0;
    std::optional<EncodedSample> sample;
};

// Collects what the output thread hands out; waits are bounded.
class Collector {
  public:
    // The returned function keeps a bare pointer to this collector, so the collector must outlive
    // any session that may still call it. Handlers from repeated calls append to the same list, in
    // the order in which they are called.
    OutputHandler handler() {
        return [this](CodecStatus status, std::uint32_t flags, std::optional<EncodedSample> s) {
            std::lock_guard lock(mutex_);
            outputs_.push_back({status, flags, std::move(s)});
            changed_.notify_all();
        };
    }
    // Returns false if fewer than count outputs arrive within 30 seconds. The condition is also
    // checked before waiting, so outputs that came earlier are not missed.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return outputs_.size() >= count; });
    }
    // Hands out a copy made under the lock, so the caller can read it while the output thread is
    // still adding entries.
    std::vector<Output> outputs() {
        std::lock_guard lock(mutex_);
        return outputs_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Output> outputs_;
};

// Asks for software encoding, so that the results do not depend on the machine's hardware. A
// failure is recorded without ending the test, since this function has to return a value; callers
// must therefore check the pointer themselves.
std::unique_ptr<CompressionSession> makeSession(std::uint32_t codec, int w = width,
                                                int h = height) {
    SessionRequest request;
    request.width = w;
    request.height = h;
    request.codecType = codec;
    request.requirements.enableLowLatencyRateControl = true;
    request.requirements.enableHardwareAcceleratedVideoEncoder = false;
    auto made = makeCompressionSession(request);
    EXPECT_EQ(made.status, 0);
    return std::move(made.session);
}

// The argument types matter, because a property refuses a value of the wrong type. bitRate is in
// bits per second. Reordering is off so that output i belongs to input i, which the comparison of
// pictures below relies on.
void configure(CompressionSession& session, std::int64_t bitRate, std::int64_t fps = 30) {
    namespace P = SessionProperty;
    EXPECT_EQ(session.setProperty(P::realTime, true), 0);
    EXPECT_EQ(session.setProperty(P::expectedFrameRate, fps), 0);
    EXPECT_EQ(session.setProperty(P::averageBitRate, bitRate), 0);
    EXPECT_EQ(session.setProperty(P::allowFrameReordering, false), 0);
    EXPECT_EQ(session.setProperty(P::prioritizeSpeed, true), 0);
}

// Gives the frame's time in nanoseconds: frame 1 at 30 frames per second is 33,333,333. The cast
// comes first because 3 * 1,000,000,000 would already overflow an int, and dividing last keeps the
// rounding from accumulating from frame to frame.
MediaTime at(int frame, int fps = 30) {
    return MediaTime{static_cast<long long>(frame) * 1'000'000'000 / fps, 1'000'000'000, 1, 0};
}

// A missing notSync mark means a sync frame, while missing or empty attachments mean that the
// sample is not counted as one.
bool isSync(const EncodedSample& s) {
    return s.attachments && !s.attachments->empty() && !(*s.attachments)[0].notSync.value_or(false);
}

std::vector<Bytes> parameterSets(const EncodedSample& s) {
    std::vector<Bytes> sets;
    if (!s.format) return sets;
    // The answer for index 0 also carries the number of sets, which bounds the loop.
    const auto first = s.format->parameterSetAt(0);
    for (std::size_t i = 0; i < first.count; ++i) {
        const auto set = s.format->parameterSetAt(i);
        sets.emplace_back(set.data, set.data + set.size);
    }
    return sets;
}

// One access unit as a phone decodes it: the parameter sets first on key frames.
Bytes annexB(const EncodedSample& s) {
    Bytes out;
    // Sets are added on sync frames alone, so the decoder has to keep them for the frames that
    // follow. Each gets a four-byte start code, in the order in which the format lists them: a set
    // must precede whatever refers to it.
    if (isSync(s)) {
        for (const auto& set : parameterSets(s)) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    auto frame = NalUnits::lengthPrefixedToAnnexB(*s.data);
    EXPECT_TRUE(frame);
    if (frame) out.insert(out.end(), frame->begin(), frame->end());
    return out;
}

// The parameter is the codec type, so each TEST_P below runs once for H.264 and once for HEVC.
class CompressionSessionTest : public ::testing::TestWithParam<std::uint32_t> {
  protected:
    bool hevc() const { return GetParam() == CodecType::hevc; }
};

TEST_P(CompressionSessionTest, EveryFrameComesOutInOrderAndDecodesCloseToItsSource) {
    Collector collector;  // outlives the session and its output thread
    auto session = makeSession(GetParam());
    ASSERT_TRUE(session);
    configure(*session, 3'000'000);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);

    // The source pictures are kept until the end, because they are compared with the decoded ones
    // after all frames have been encoded.
    std::vector<PixelBufferRef> sources;
    constexpr int frames = 24;
    for (int i = 0; i < frames; ++i) {
        sources.push_back(testing::testPicture(width, height, i));
        std::optional<FrameProperties> props;
        // Requests a key frame in the middle of the stream; the checks below expect sync frames at
        // 0 and 12 and nowhere else.
        if (i == 12) props = FrameProperties{true};
        ASSERT_EQ(session->encodeFrame(sources.back(), at(i), props, collector.handler()), 0);
    }
    // The outputs are counted right after this call without any further wait, so it must not
    // return before the last handler has run.
    ASSERT_EQ(session->completeFrames(), 0);
    auto outputs = collector.outputs();
    ASSERT_EQ(outputs.size(), static_cast<std::size_t>(frames));

    testing::AnnexBDecoder decoder(hevc());
    ASSERT_TRUE(decoder.ok());
    // Starts above any value expected here and falls to the lowest PSNR of the 24 frames, so a
    // single bad frame is enough to fail the test.
    double worst = 99;
    for (int i = 0; i < frames; ++i) {
        const auto& out = outputs[static_cast<std::size_t>(i)];
        ASSERT_EQ(out.status, 0) << i;
        ASSERT_TRUE(out.sample && out.sample->data) << i;
        EXPECT_TRUE(NalUnits::splitLengthPrefixed(*out.sample->data)) << i;
        EXPECT_EQ(isSync(*out.sample), i == 0 || i == 12) << i;
        // HEVC has a VPS, an SPS and a PPS, H.264 just the last two. They are expected with each
        // frame's format, not merely on key frames.
        EXPECT_EQ(parameterSets(*out.sample).size(), hevc() ? 3u : 2u) << i;
        for (const auto& set : parameterSets(*out.sample))
            EXPECT_TRUE(NalUnits::isParameterSet(set, hevc()));
        // The decoder carries state from frame to frame, so units go in by order of encoding. A
        // picture must come back for each unit at once, which rules out encoder output that needs
        // later frames first.
        auto picture = decoder.decode(annexB(*out.sample));
        ASSERT_TRUE(picture) << "frame " << i << " did not decode";
        EXPECT_EQ(picture->keyFrame, i == 0 || i == 12) << i;
        worst = std::min(worst, testing::lumaPSNR(*sources[static_cast<std::size_t>(i)], *picture));
    }
    EXPECT_GT(worst, 35.0);
}

TEST_P(CompressionSessionTest, ABitRateChangeWhileRunningTakesEffectOnTheNextFrames) {
    Collector collector;
    auto session = makeSession(GetParam());
    ASSERT_TRUE(session);
    configure(*session, 2'000'000);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    constexpr int perPhase = 45;
    for (int i = 0; i < 2 * perPhase; ++i) {
        // Finishing the first 45 frames before the change makes it fall exactly between frames 44
        // and 45; frames still queued might otherwise be encoded at the new rate.
        if (i == perPhase) {
            ASSERT_EQ(session->completeFrames(), 0);
            ASSERT_EQ(session->setProperty(SessionProperty::averageBitRate, std::int64_t{200'000}),
                      0);
        }
        ASSERT_EQ(session->encodeFrame(testing::testPicture(width, height, i * 5), at(i),
                                       std::nullopt, collector.handler()),
                  0);
    }
    ASSERT_EQ(session->completeFrames(), 0);
    auto outputs = collector.outputs();
    ASSERT_EQ(outputs.size(), static_cast<std::size_t>(2 * perPhase));
    // Skip the first frames of each phase, where the rate control settles.
    auto bytes = [&](int from, int to) {
        std::size_t sum = 0;
        for (int i = from; i < to; ++i)
            sum += outputs[static_cast<std::size_t>(i)].sample->data->size();
        return static_cast<double>(sum) / (to - from);
    };
    const double before = bytes(15, perPhase);
    const double after = bytes(perPhase + 15, 2 * perPhase);
    // The rate drops tenfold, but a threefold drop in size is enough here, which leaves room for
    // the rate control to miss its target.
    EXPECT_LT(after * 3, before) << "before " << before << " after " << after;
    // 200,000 bits per second are 25,000 bytes, or about 833 bytes for each of 30 frames. With the
    // factor 1.5 the average may reach about 1,250.
    const double targetAfter = 200'000.0 / 8 / 30;
    EXPECT_LT(after, targetAfter * 1.5);
    EXPECT_EQ(session->copyProperty(SessionProperty::averageBitRate).value,
              PropertyValue(std::int64_t{200'000}));
}

TEST_P(CompressionSessionTest, PropertiesAnswerWhatTheSessionCanDo) {
    namespace P = SessionProperty;
    auto session = makeSession(GetParam());
    ASSERT_TRUE(session);
    struct Case {
        std::string_view key;
        PropertyValue value;
        CodecStatus status;
    };
    // The cases run in order on one session, so later ones see what earlier ones set. A value of
    // the wrong type or out of range answers parameter, an unknown or unavailable key answers
    // propertyNotSupported, and a key that can just be read answers propertyReadOnly. Thus the
    // integer 1 is refused for realTime, which wants a bool.
    const std::vector<Case> cases = {
        {P::realTime, true, 0},
        {P::expectedFrameRate, std::int64_t{60}, 0},
        {P::expectedFrameRate, 59.94, 0},
        {P::averageBitRate, std::int64_t{4'000'000}, 0},
        {P::maxKeyFrameIntervalDuration, 2.0, 0},
        {P::maxFrameDelayCount, std::int64_t{0}, 0},
        {P::realTime, std::int64_t{1}, CodecStatusCode::parameter},
        {P::averageBitRate, std::string("fast"), CodecStatusCode::parameter},
        {P::expectedFrameRate, std::int64_t{0}, CodecStatusCode::parameter},
        {P::baseLayerFrameRateFraction, 0.5, CodecStatusCode::propertyNotSupported},
        {P::enableLTR, true, CodecStatusCode::propertyNotSupported},
        {"NoSuchProperty", true, CodecStatusCode::propertyNotSupported},
        {P::encoderID, std::string("x"), CodecStatusCode::propertyReadOnly},
    };
    for (const auto& c : cases) EXPECT_EQ(session->setProperty(c.key, c.value), c.status) << c.key;
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);

    EXPECT_EQ(session->copyProperty(P::encoderID).value,
              PropertyValue(std::string(hevc() ? "libx265" : "libx264")));
    EXPECT_EQ(session->copyProperty(P::usingHardware).value, PropertyValue(false));
    // The 120 frames equal the 2.0 seconds set above times 60 frames per second.
    EXPECT_EQ(session->copyProperty(P::maxKeyFrameInterval).value,
              PropertyValue(std::int64_t{120}));
    // The last accepted value was 59.94, which reads back as the whole number 60; the refused 0
    // after it must leave no trace.
    EXPECT_EQ(session->copyProperty(P::expectedFrameRate).value, PropertyValue(std::int64_t{60}));
    auto profile = session->copyProperty(P::profileLevel);
    ASSERT_TRUE(profile.value);
    // Searching backwards from position 0 can match at the start alone, so this tests for a prefix
    // and leaves the level open.
    EXPECT_EQ(std::get<std::string>(*profile.value).rfind(hevc() ? "HEVC_Main_" : "H264_", 0), 0u);
    EXPECT_EQ(session->copyProperty(P::supportedPresets).status,
              CodecStatusCode::propertyNotSupported);
    auto keys = std::get<std::vector<std::string>>(session->supportedPropertyKeys());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "AverageBitRate"), keys.end());
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "EnableLTR"), keys.end());
}

TEST_P(CompressionSessionTest, RefusesFramesItCannotTakeAndEndsOnInvalidate) {
    SessionRequest odd;
    // An odd width must be refused when the session is made, before any frame is offered.
    odd.width = 321;
    odd.height = 240;
    odd.codecType = GetParam();
    EXPECT_EQ(makeCompressionSession(odd).status, CodecStatusCode::parameter);

    Collector collector;
    auto session = makeSession(GetParam());
    ASSERT_TRUE(session);
    configure(*session, 1'000'000);
    // The picture is a quarter of the session's area. Refusing it and the null one below must
    // leave the session usable, since the next frame reuses time 0 and has to succeed.
    EXPECT_EQ(session->encodeFrame(testing::testPicture(160, 120, 0), at(0), std::nullopt,
                                   collector.handler()),
              CodecStatusCode::parameter);
    EXPECT_EQ(session->encodeFrame(nullptr, at(0), std::nullopt, collector.handler()),
              CodecStatusCode::parameter);
    // A BGRA frame of the right size is converted and encoded (encoding prepares the session).
    auto bgra = std::make_shared<PixelBuffer>(PixelFormat::bgra, width, height,
                                              std::vector<std::uint8_t>(width * height * 4, 90));
    EXPECT_EQ(session->encodeFrame(bgra, at(0), std::nullopt, collector.handler()), 0);
    // The handler runs on another thread and completeFrames() is not called here, so the test has
    // to wait before it reads the output.
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.outputs()[0].status, 0);

    // From here on encoding, setting a property and completing must all answer invalidSession,
    // while the object itself still exists.
    session->invalidate();
    EXPECT_EQ(session->encodeFrame(testing::testPicture(width, height, 1), at(1), std::nullopt,
                                   collector.handler()),
              CodecStatusCode::invalidSession);
    EXPECT_EQ(session->setProperty(SessionProperty::realTime, true),
              CodecStatusCode::invalidSession);
    EXPECT_EQ(session->completeFrames(), CodecStatusCode::invalidSession);
}

TEST_P(CompressionSessionTest, TheOwnerMayLetTheSessionGoFromItsOwnOutputHandler) {
    auto session = std::shared_ptr<CompressionSession>(makeSession(GetParam()));
    ASSERT_TRUE(session);
    configure(*session, 1'000'000);
    std::mutex mutex;
    std::condition_variable changed;
    int answered = 0;
    // The three handlers copy the outer pointer and so share one inner owner. The first handler to
    // run clears it for all of them, and the later resets do nothing. During the loop the test's
    // own reference keeps the session alive, even if a handler has already run.
    auto holder = std::make_shared<std::shared_ptr<CompressionSession>>(session);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(session->encodeFrame(
                      testing::testPicture(width, height, i), at(i), std::nullopt,
                      [&, holder](CodecStatus, std::uint32_t, std::optional<EncodedSample>) {
                          holder->reset();  // the last owner goes here
                          std::lock_guard lock(mutex);
                          ++answered;
                          changed.notify_all();
                      }),
                  0);
    }
    // Gives up the test's own reference. If no handler has run yet, the holder is now the last
    // owner and the session is destroyed from inside its own output handler, where joining the
    // output thread would mean a thread waiting for itself.
    session.reset();
    std::unique_lock lock(mutex);
    // One answer is enough, since frames still queued when the session goes may be dropped.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return answered >= 1; }));
    // Frames queued behind the one whose handler ended the session are dropped unanswered.
    EXPECT_LE(answered, 3);
}

// The last argument names the instances, so a failure reads as .../HEVC or .../H264 instead of a
// bare index.
INSTANTIATE_TEST_SUITE_P(Codecs, CompressionSessionTest,
                         ::testing::Values(CodecType::h264, CodecType::hevc), [](const auto& info) {
                             return info.param == CodecType::hevc ? std::string("HEVC")
                                                                  : std::string("H264");
                         });

TEST(VideoEncoderList, ListsTheSoftwareEncoderOfEachCodec) {
    auto h264 = videoEncoderList(CodecType::h264);
    // Stops the test before the first entry of an empty list is read.
    ASSERT_FALSE(h264.empty());
    EXPECT_EQ(h264[0].at("EncoderID"), PropertyValue(std::string("libx264")));
    EXPECT_EQ(h264[0].at("CodecType"), PropertyValue(std::int64_t{CodecType::h264}));
    auto hevc = videoEncoderList(CodecType::hevc);
    ASSERT_FALSE(hevc.empty());
    EXPECT_EQ(hevc[0].at("IsHardwareAccelerated"), PropertyValue(false));
    // A codec type without an encoder gives an empty list rather than an error.
    EXPECT_TRUE(videoEncoderList(0x6A706567).empty());
}

}  // namespace
}  // namespace duvela::platform
