/*
 * Checks the video encoder in two ways. Most tests give it a scripted compression session through
 * a factory: the shared state records what the encoder asked for and set, and the test then
 * answers the submitted frames one by one, in order, with samples, drops or errors. The answers
 * reach the fixture through the encoder's two callbacks, while counters, windows and log lines are
 * read directly. A manual clock supplies the times, so latencies are exact. The last tests run the
 * real session on small pictures, where outputs have to be waited for with completeFrames.
 */
#include "DuvelaMacCore/Transport/VideoEncoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DuvelaMacCore/Transport/VideoCodec.h"
#include "Platform/Runtime/ManualClock.h"
#include "tests/DuvelaMacCore/Transport/ScriptedCompressionSession.h"
#include "tests/support/CodecLeakSuppression.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/VideoDecoding.h"

namespace duvela {
namespace {
namespace video_encoder_tests {

using testing::ScriptedCompressionSession;
using State = ScriptedCompressionSession::State;
namespace Status = platform::CodecStatusCode;

// The pixel bytes are empty, which is enough because the scripted session is answered by the test;
// the real session gets testPicture instead.
platform::PixelBufferRef picture(int w = 64, int h = 48) {
    return std::make_shared<platform::PixelBuffer>(platform::PixelFormat::yuv420Video, w, h,
                                                   std::vector<std::uint8_t>{});
}

// The time is counted in thousandths of a second, so at(33) is 33/1000 s.
platform::MediaTime at(long long ms) {
    return {ms, 1000, 1, 0};
}

// A fresh log folder, clock and scripted state for each test. A test that needs a second encoder
// with another script replaces `state` first, because make takes the factory from whatever `state`
// points to at that moment.
class VideoEncoderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger = *RunLogger::create(temp.path(), "duvela-mac", false, std::nullopt);
    }

    std::shared_ptr<VideoEncoder> make(EncoderConfig config, bool logEachFrame = false,
                                       bool measure = false) {
        // make fails the test and returns null when the encoder cannot be made, so tests assert
        // the pointer before using it. Tests of failing creation call VideoEncoder::make
        // themselves.
        auto made =
            VideoEncoder::make(config, logger, logEachFrame, measure, state->factory(state));
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        if (!made) return nullptr;
        auto encoder = *made;
        // The callbacks capture the fixture and append in the order of the answers, so positions
        // in `encoded` and `dropped` follow the order of output, not the frame numbers.
        encoder->setOnEncoded([this](EncodedFrame f) { encoded.push_back(std::move(f)); });
        encoder->setOnDropped(
            [this](const VideoEncoder::DroppedFrame& d) { dropped.push_back(d); });
        return encoder;
    }
    std::shared_ptr<VideoEncoder> make() {
        return make(EncoderConfig(VideoCodec::hevc, 64, 48, 60, 8'000'000));
    }

    platform::ManualClock clock;
    // Declared after the clock it points to: members are built in order and destroyed in reverse,
    // so the clock is there for as long as it is the source.
    platform::ScopedClockSource clockScope{clock};
    testing::TemporaryDirectory temp;
    std::shared_ptr<RunLogger> logger;
    std::shared_ptr<State> state = std::make_shared<State>();
    std::vector<EncodedFrame> encoded;
    std::vector<VideoEncoder::DroppedFrame> dropped;
};

TEST_F(VideoEncoderTest, SessionRequestFollowsTheConfiguration) {
    // The three optionals are the keys expected in the session request; nullopt means that the key
    // must be absent, which is not the same as false.
    struct Case {
        const char* name;
        bool requireHardware, forceSoftware, lowLatency;
        std::optional<bool> enableHardware, requireHardwareKey, lowLatencyKey;
        bool reportedHardware;
    };
    // Forced software beats required hardware: with both set, enableHardware is false, the require
    // key is left out and the report says false. Low latency is independent of that choice, and
    // switching it off removes the key instead of writing false.
    const std::vector<Case> cases = {
        {"defaults", true, false, true, std::nullopt, true, true, true},
        {"forced software wins", true, true, true, false, std::nullopt, true, false},
        {"software allowed", false, false, false, std::nullopt, std::nullopt, std::nullopt, false},
        {"software forced alone", false, true, true, false, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        // A new state for each case, so the request read below cannot be the one of the case
        // before.
        state = std::make_shared<State>();
        EncoderConfig config(VideoCodec::h264, 1280, 720, 60, 6'000'000);
        config.requireHardware = c.requireHardware;
        config.forceSoftware = c.forceSoftware;
        config.lowLatency = c.lowLatency;
        auto encoder = make(config);
        ASSERT_TRUE(encoder) << c.name;
        const auto& wanted = state->request->requirements;
        EXPECT_EQ(wanted.enableHardwareAcceleratedVideoEncoder, c.enableHardware) << c.name;
        EXPECT_EQ(wanted.requireHardwareAcceleratedVideoEncoder, c.requireHardwareKey) << c.name;
        EXPECT_EQ(wanted.enableLowLatencyRateControl, c.lowLatencyKey) << c.name;
        EXPECT_EQ(state->request->width, 1280);
        EXPECT_EQ(state->request->height, 720);
        EXPECT_EQ(state->request->codecType, 0x61766331u);
        EXPECT_EQ(state->request->sourcePixelFormat, 0x34323076u);
        EXPECT_EQ(encoder->setupReport().at("hardware_required_and_created"),
                  JSONValue(c.reportedHardware))
            << c.name;
    }
}

TEST_F(VideoEncoderTest, SetUpReportRecordsEveryPropertyStatusAndTheReadBack) {
    EncoderConfig minimal(VideoCodec::hevc, 640, 480, 30, 2'000'000);
    // Speed priority is on by default and would add a fifth property; without it the four that are
    // set for any configuration remain.
    minimal.prioritizeSpeed = false;
    auto encoder = make(minimal);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->setupReport().at("set_status"),
              JSONValue::object({{"RealTime", 0},
                                 {"ExpectedFrameRate", 0},
                                 {"AverageBitRate", 0},
                                 {"AllowFrameReordering", 0}}));
    EXPECT_EQ(state->lastSet("AverageBitRate"), platform::PropertyValue(std::int64_t{2'000'000}));
    EXPECT_EQ(state->lastSet("AllowFrameReordering"), platform::PropertyValue(false));

    state = std::make_shared<State>();
    // Refused properties do not make creation fail: the encoder is still made, and the status is
    // kept in the report for whoever reads the log.
    state->setStatuses = {{"EnableLTR", Status::propertyNotSupported},
                          {"BaseLayerFrameRateFraction", Status::propertyNotSupported}};
    // Each reading is a status and a value. AverageBitRate reads back 8,000,000 although 2,000,000
    // was configured, so the check below shows that the report holds what the session says and not
    // the wish.
    state->readings = {{"EncoderID", {0, std::string("libx265")}},
                       {"UsingHardwareAcceleratedVideoEncoder", {0, false}},
                       {"AverageBitRate", {0, std::int64_t{8'000'000}}},
                       {"RealTime", {-1, std::nullopt}}};
    state->supportedKeys = std::vector<std::string>{"b", "c", "a"};
    EncoderConfig full(VideoCodec::hevc, 640, 480, 30, 2'000'000);
    // Zero is a real setting here, different from leaving the option unset, and it has its own
    // entry among the statuses.
    full.maxFrameDelayCount = 0;
    full.baseLayerFrameRateFraction = 0.5;
    full.maxKeyFrameIntervalDuration = 2.0;
    full.probeLTR = true;
    encoder = make(full);
    ASSERT_TRUE(encoder);
    const auto& report = encoder->setupReport();
    const auto* statuses = report.at("set_status").asObject();
    ASSERT_TRUE(statuses);
    // The five properties of a default configuration and one for each of the four options set
    // above: 5 + 4 = 9, the two refused ones included.
    EXPECT_EQ(statuses->size(), 9u);
    EXPECT_EQ(statuses->at("EnableLTR"), JSONValue(Status::propertyNotSupported));
    EXPECT_EQ(statuses->at("MaxKeyFrameIntervalDuration"), JSONValue(0));
    EXPECT_EQ(report.at("create_status"), JSONValue(0));
    EXPECT_EQ(report.at("prepare_status"), JSONValue(0));
    EXPECT_EQ(report.at("config"), full.logDescription());
    const auto* readback = report.at("readback").asObject();
    ASSERT_TRUE(readback);
    // Seven keys are reported although four were scripted: a property that cannot be read keeps
    // its place, with an object holding the status instead of a value.
    EXPECT_EQ(readback->size(), 7u);
    EXPECT_EQ(readback->at("EncoderID"), JSONValue("libx265"));
    EXPECT_EQ(readback->at("UsingHardwareAcceleratedVideoEncoder"), JSONValue(false));
    EXPECT_EQ(readback->at("AverageBitRate"), JSONValue(8'000'000.0));
    EXPECT_EQ(readback->at("RealTime"), JSONValue::object({{"status", -1}}));
    EXPECT_EQ(readback->at("ProfileLevel"),
              JSONValue::object({{"status", Status::propertyNotSupported}}));
    // Sorted, although the session gave b, c, a, so that reports can be compared with each other.
    EXPECT_EQ(report.at("supported_keys"), JSONValue::array({"a", "b", "c"}));
    EXPECT_FALSE(report.contains("supported_keys_status"));

    state = std::make_shared<State>();
    // The session answers with a status in place of the list. The report then has the status entry
    // and no list, the reverse of the case above.
    state->supportedKeys = platform::CodecStatus{-7};
    encoder = make();
    EXPECT_EQ(encoder->setupReport().at("supported_keys_status"), JSONValue(-7));
    EXPECT_FALSE(encoder->setupReport().contains("supported_keys"));
}

TEST_F(VideoEncoderTest, CreationFailuresCarryTheSessionStatus) {
    EncoderConfig config(VideoCodec::h264, 64, 48, 60, 1'000'000);
    state->createStatus = -12908;
    auto failed = VideoEncoder::make(config, logger, false, false, state->factory(state));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), EncoderError::createFailed(-12908));
    EXPECT_EQ(failed.error().description(), "VTCompressionSessionCreate 失敗 OSStatus=-12908");

    state = std::make_shared<State>();
    // A status of 0 is not proof of success: without a session, creation has failed too, and the
    // error carries the 0 as it came.
    state->giveSession = false;  // status 0 and no session
    failed = VideoEncoder::make(config, logger, false, false, state->factory(state));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), EncoderError::createFailed(0));

    state = std::make_shared<State>();
    state->prepareStatus = -12902;
    failed = VideoEncoder::make(config, logger, false, false, state->factory(state));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), EncoderError::prepareFailed(-12902));
    EXPECT_EQ(failed.error().description(),
              "VTCompressionSessionPrepareToEncodeFrames 失敗 OSStatus=-12902");
    // By the time preparing fails a session exists, so the failed creation has to invalidate it;
    // no encoder is returned that could do so later.
    EXPECT_TRUE(state->invalidated);
}

// Seven frames are submitted together and then answered in order, one for each kind of output. The
// checks follow them through the callbacks, the counters and the window.
TEST_F(VideoEncoderTest, OutputsBecomeEncodedFramesOrDrops) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    // Submitting at 5 ms instead of 0 makes sure that the latency is a difference: answers at 8 ms
    // must give 3 ms. The capture and callback times of 100 and 200 are passed through and play no
    // part in it.
    clock.advance(5'000'000);
    for (int i = 0; i < 7; ++i) encoder->encode(picture(), at(i), i == 0, 100 + i, 200 + i);
    EXPECT_EQ(encoder->counter(), 7);
    EXPECT_EQ(encoder->pendingCount(), 7u);
    EXPECT_EQ(state->submitted[0].forceKeyFrame, true);
    EXPECT_EQ(state->submitted[1].forceKeyFrame, false);
    clock.advance(3'000'000);

    // 0: a key frame with its parameter sets.
    state->answer(0, 1, testing::scriptedKeySample({1, 2, 3}, {{7, 7}, {8}, {}}));
    // 1: a sample without attachments counts as a key frame that others depend on.
    platform::EncodedSample bare;
    bare.data = Bytes{4};
    state->answer(0, 1, bare);
    // 2: a delta frame nobody refers to.
    state->answer(0, 1, testing::scriptedDeltaSample({5, 5}, false));
    // 3: a key frame whose format gives no parameter sets.
    auto noSets = testing::scriptedKeySample({6}, {});
    state->answer(0, 1, noSets);
    // 4: dropped by the session without an error or a sample.
    state->answer(0, platform::EncodeInfo::frameDropped, std::nullopt);
    // 5: a sample without data.
    platform::EncodedSample empty = testing::scriptedDeltaSample({});
    state->answer(0, 1, empty);
    // 6: an error.
    state->answer(-12912, 1, std::nullopt);

    // Four of the seven carry data and become frames: 0, 1, 2 and 3. The other three go to
    // onDropped.
    ASSERT_EQ(encoded.size(), 4u);
    EXPECT_EQ(encoded[0].index, 0);
    EXPECT_TRUE(encoded[0].keyframe);
    EXPECT_EQ(encoded[0].parameterSets, (std::vector<Bytes>{{7, 7}, {8}, {}}));
    EXPECT_EQ(encoded[0].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(encoded[0].codec, VideoCodec::hevc);
    EXPECT_EQ(encoded[0].captureNs, 100u);
    EXPECT_EQ(encoded[0].callbackNs, 200u);
    EXPECT_EQ(encoded[0].encodedNs, clock.nowNs());
    EXPECT_TRUE(encoded[1].keyframe);
    EXPECT_FALSE(encoded[1].droppable);
    // An empty list, not a missing one: a key frame always has the list, even if it is empty,
    // while the delta frame below has none. The two must not be mixed up when deciding whether a
    // frame is a key frame.
    EXPECT_EQ(encoded[1].parameterSets, std::vector<Bytes>{});
    EXPECT_FALSE(encoded[2].keyframe);
    EXPECT_TRUE(encoded[2].droppable);
    EXPECT_FALSE(encoded[2].parameterSets);
    EXPECT_TRUE(encoded[3].keyframe);
    EXPECT_EQ(encoded[3].parameterSets, std::vector<Bytes>{});

    ASSERT_EQ(dropped.size(), 3u);
    // The fields are the frame number, whether the submission itself was refused, and the status.
    // A drop without an error has status 0.
    EXPECT_EQ(dropped[0], (VideoEncoder::DroppedFrame{4, false, 0}));
    EXPECT_EQ(dropped[1], (VideoEncoder::DroppedFrame{5, false, 0}));
    EXPECT_EQ(dropped[2], (VideoEncoder::DroppedFrame{6, false, -12912}));
    EXPECT_EQ(encoder->pendingCount(), 0u);
    EXPECT_EQ(encoder->outputs(), 7);
    // The six outputs before it ended no run of errors, so the single failure at the end counts 1.
    EXPECT_EQ(encoder->consecutiveErrors(), 1);
    EXPECT_EQ(encoder->lastError(), -12912);

    const EncodeWindow w = encoder->takeWindow();
    EXPECT_EQ(w.frames, 7);
    EXPECT_EQ(w.bytes, 3 + 1 + 2 + 1 + 0 + 0 + 0);
    // The sets of frame 0 hold 2 + 1 + 0 bytes. They are counted apart from the 7 bytes of frame
    // data.
    EXPECT_EQ(w.parameterSetBytes, 3);
    EXPECT_EQ(w.keyframes, 3);
    // The window is stricter than the callback: three frames went to onDropped, but one counts as
    // dropped and one as an error. All seven still count as frames and have a latency.
    EXPECT_EQ(w.dropped, 1);
    EXPECT_EQ(w.errors, 1);
    ASSERT_EQ(w.latenciesMs.size(), 7u);
    EXPECT_DOUBLE_EQ(w.latenciesMs[0], 3.0);
    // Taking the window also empties it, so the next one starts from zero and no output is counted
    // twice.
    EXPECT_EQ(encoder->takeWindow(), EncodeWindow{});
    EXPECT_EQ(encoder->measured(), EncodeWindow{});  // measuring is off
}

// The answers are error, error, frame, error, error. The first error of a run writes the line, and
// a good output ends the run, so frames 0 and 3 are logged while 1 and 4 are not.
TEST_F(VideoEncoderTest, OutputErrorsAreLoggedOncePerRun) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    for (int i = 0; i < 5; ++i) encoder->encode(picture(), at(i), false, 0, 0);
    state->answer(-1, 0, std::nullopt);
    state->answer(-2, 0, std::nullopt);
    EXPECT_EQ(encoder->consecutiveErrors(), 2);
    state->answer(0, 0, testing::scriptedDeltaSample({1}));
    EXPECT_EQ(encoder->consecutiveErrors(), 0);
    // A good output clears the last error together with the count.
    EXPECT_EQ(encoder->lastError(), std::nullopt);
    state->answer(-3, 0, std::nullopt);
    state->answer(-4, 0, std::nullopt);
    auto lines = testing::logLines(*logger, "encode_output_error");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["i"], 0);
    EXPECT_EQ(lines[0]["status"], -1);
    EXPECT_EQ(lines[1]["i"], 3);
    EXPECT_EQ(lines[1]["status"], -3);
}

TEST_F(VideoEncoderTest, RefusedSubmissionsAreReportedEveryTime) {
    auto encoder = make();
    ASSERT_TRUE(encoder);
    // Set after the encoder was made, so creation succeeds and just the submissions are refused.
    state->submitStatus = -12903;
    encoder->encode(picture(), at(0), true, 0, 0);
    encoder->encode(picture(), at(1), false, 0, 0);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0], (VideoEncoder::DroppedFrame{0, true, -12903}));
    // A refused frame will get no output, so it has to leave the pending set at once; otherwise it
    // would wait there for an answer that cannot come.
    EXPECT_EQ(encoder->pendingCount(), 0u);
    EXPECT_EQ(encoder->consecutiveErrors(), 2);
    EXPECT_EQ(encoder->lastError(), -12903);
    // Unlike errors in the output, refusals are logged each time, even when one follows directly
    // on another.
    EXPECT_EQ(testing::logLines(*logger, "encode_submit_error").size(), 2u);
    const EncodeWindow w = encoder->takeWindow();
    EXPECT_EQ(w.errors, 2);
    EXPECT_EQ(w.frames, 0);  // no record for a refused frame
}

TEST_F(VideoEncoderTest, MeasuringCountsOnlyFramesAfterItsStartAndGoodLatencies) {
    auto encoder = make(EncoderConfig(VideoCodec::h264, 64, 48, 60, 1'000'000), false, true);
    ASSERT_TRUE(encoder);
    // The limit itself is left out: measuring starts with the frame after index 1, so of the four
    // frames only 2 and 3 count. That gives 2 frames and the 2 bytes of frame 2.
    encoder->startMeasuring(1);
    for (int i = 0; i < 4; ++i) encoder->encode(picture(), at(i), false, 0, 0);
    clock.advance(2'000'000);
    state->answer(0, 0, testing::scriptedDeltaSample({1}));  // index 0: before the start
    state->answer(0, 0, testing::scriptedDeltaSample({1}));  // index 1: at the start
    state->answer(0, 0, testing::scriptedDeltaSample({1, 2}));
    state->answer(-5, 0, std::nullopt);
    const EncodeWindow m = encoder->measured();
    EXPECT_EQ(m.frames, 2);
    EXPECT_EQ(m.bytes, 2);
    EXPECT_EQ(m.errors, 1);
    // The failed frame 3 counts as a frame and as an error but adds no latency, so the percentiles
    // describe successful frames alone.
    EXPECT_EQ(m.latenciesMs, std::vector<double>{2.0});
    auto stats = encoder->measuredLatency();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->p50, 2.0);
}

TEST_F(VideoEncoderTest, BitRateGoesToTheSessionAndOutputsAfterReleaseAreOnlyLogged) {
    auto encoder = make(EncoderConfig(VideoCodec::h264, 64, 48, 60, 1'000'000), true, false);
    ASSERT_TRUE(encoder);
    // The rate set at creation does not count as written; the value appears with the first call of
    // setBitRate.
    EXPECT_EQ(encoder->writtenBitRate(), std::nullopt);
    state->setStatuses["AverageBitRate"] = -9;
    EXPECT_EQ(encoder->setBitRate(3'000'000), -9);
    // The rate is remembered although the session refused it with -9. It tells what was last asked
    // for, and the returned status tells whether it was taken.
    EXPECT_EQ(encoder->writtenBitRate(), 3'000'000);
    EXPECT_EQ(state->lastSet("AverageBitRate"), platform::PropertyValue(std::int64_t{3'000'000}));

    encoder->encode(picture(), at(0), false, 0, 0);
    encoder->completeFrames();
    EXPECT_EQ(state->completes, 1);
    // Drops the last reference while frame 0 is still unanswered, since the scripted
    // completeFrames gives no output by itself. The answer below therefore arrives when the
    // encoder is gone.
    encoder.reset();
    EXPECT_TRUE(state->invalidated);
    state->answer(0, 0, testing::scriptedDeltaSample({1}));
    EXPECT_TRUE(encoded.empty());
    // Logging each frame was asked for in make. The line still appears, so the output handler must
    // keep what it needs for it without relying on the encoder.
    auto lines = testing::logLines(*logger, "encoded");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["i"], 0);
    EXPECT_EQ(lines[0]["bytes"], 1);
    EXPECT_EQ(lines[0]["key"], false);
}

TEST(EncoderConfig, LogDescriptionHasEveryField) {
    EncoderConfig config(VideoCodec::h264, 1920, 1080, 120, 12'000'000);
    config.maxKeyFrameIntervalDuration = 2.5;
    // Options that are not set appear as null instead of being left out, so the log lines have the
    // same keys for any configuration.
    EXPECT_EQ(config.logDescription(), JSONValue::object({{"codec", "h264"},
                                                          {"w", 1920},
                                                          {"h", 1080},
                                                          {"fps", 120},
                                                          {"avg_bitrate", 12'000'000},
                                                          {"low_latency", true},
                                                          {"require_hw", true},
                                                          {"prioritize_speed", true},
                                                          {"max_frame_delay", nullptr},
                                                          {"base_layer_fraction", nullptr},
                                                          {"max_keyframe_interval_s", 2.5},
                                                          {"probe_ltr", false},
                                                          {"force_software", false}}));
    EXPECT_EQ(videoCodec("hevc"), VideoCodec::hevc);
    EXPECT_EQ(videoCodec("h264"), VideoCodec::h264);
    // Names are matched exactly, and an unknown one gives no codec instead of a default.
    EXPECT_EQ(videoCodec("H264"), std::nullopt);
    EXPECT_EQ(codecType(VideoCodec::hevc), 0x68766331u);
}

TEST(VideoEncoderList, EntriesAreLogObjects) {
    auto list = VideoEncoder::encoderList(VideoCodec::h264);
    ASSERT_FALSE(list.empty());
    const auto* first = list[0].asObject();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at("CodecType"), JSONValue(static_cast<double>(0x61766331)));
    // The flag is expected as the text "false", not as a JSON boolean, while the codec type above
    // is a number.
    EXPECT_EQ(first->at("IsHardwareAccelerated"), JSONValue("false"));
}

// The real session at a small size: the encoder's view of it.
class RealVideoEncoderTest : public ::testing::TestWithParam<VideoCodec> {};

TEST_P(RealVideoEncoderTest, EncodesFramesWithTheRealSession) {
    EncoderConfig config(GetParam(), 192, 128, 30, 1'000'000);
    auto made = VideoEncoder::make(config, RunLogger::disabled("t"), false, true);
    ASSERT_TRUE(made) << made.error().description();
    auto encoder = *made;
    const auto& report = encoder->setupReport();
    EXPECT_EQ(report.at("prepare_status"), JSONValue(0));
    const auto* readback = report.at("readback").asObject();
    ASSERT_TRUE(readback);
    // The test expects a software encoder, so it does not pass where the real session picks a
    // hardware one.
    EXPECT_EQ(readback->at("UsingHardwareAcceleratedVideoEncoder"), JSONValue(false));
    EXPECT_EQ(readback->at("AverageBitRate"), JSONValue(1'000'000.0));
    EXPECT_TRUE(report.at("set_status") ==
                JSONValue::object({{"RealTime", 0},
                                   {"ExpectedFrameRate", 0},
                                   {"AverageBitRate", 0},
                                   {"AllowFrameReordering", 0},
                                   {"PrioritizeEncodingSpeedOverQuality", 0}}));

    // The real session may deliver its output on another thread, so the list is locked both in the
    // callback and when it is read.
    std::mutex mutex;
    std::vector<EncodedFrame> frames;
    encoder->setOnEncoded([&](EncodedFrame f) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(f));
    });
    encoder->setOnDropped([](const VideoEncoder::DroppedFrame&) { ADD_FAILURE() << "dropped"; });
    // Frame 0 is not forced and still has to be a key frame, since there is nothing before it to
    // refer to; frame 4 is one because it is asked for. The timestamps are 33 ms apart, close to
    // the configured 30 frames a second.
    for (int i = 0; i < 6; ++i)
        encoder->encode(testing::testPicture(192, 128, i), at(i * 33), i == 4, 1 + i, 2 + i);
    // Waits for the outputs still under way. It has to come before the lock: a callback needing
    // the mutex would otherwise block while this thread waits for it.
    encoder->completeFrames();
    std::lock_guard lock(mutex);
    ASSERT_EQ(frames.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].index, i);
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].keyframe, i == 0 || i == 4) << i;
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].parameterSets.has_value(), i == 0 || i == 4);
    }
    // HEVC has three kinds of parameter sets, VPS, SPS and PPS, while H.264 has just SPS and PPS.
    EXPECT_EQ(frames[0].parameterSets->size(), GetParam() == VideoCodec::hevc ? 3u : 2u);
    EXPECT_EQ(encoder->pendingCount(), 0u);
    const EncodeWindow w = encoder->takeWindow();
    EXPECT_EQ(w.frames, 6);
    EXPECT_EQ(w.keyframes, 2);
    EXPECT_EQ(encoder->measured().frames, 5);  // frames after index 0
}

// The codec's raw value becomes part of the test name, which works because GoogleTest accepts
// letters and digits there.
INSTANTIATE_TEST_SUITE_P(Codecs, RealVideoEncoderTest,
                         ::testing::Values(VideoCodec::hevc, VideoCodec::h264),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

}  // namespace video_encoder_tests
}  // namespace
}  // namespace duvela
