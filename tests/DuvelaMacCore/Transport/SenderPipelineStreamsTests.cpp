// Extra encoders and the split of the bit rate among the streams, in virtual time with scripted
// encoders.
#include <gtest/gtest.h>

#include "tests/DuvelaMacCore/Transport/PipelineFixture.h"

namespace duvela {
namespace {

using testing::PipelineTest;
using Rates = std::map<std::int64_t, std::int64_t>;

// Each stream gets its share of the total by weight, but at least half of an even share. For
// 10,000,000 and two streams that floor is 10,000,000 / 2 / 2 = 2,500,000. The floor is added on
// top and not taken from the others, so the results can exceed the total: 9,900,000 and 2,500,000
// for weights of 99 and 1.
TEST(SenderPipelineRules, SplitRatesFollowsTheFramesEachStreamCarried) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> streams;
        // Frames carried by each stream. A listed stream without an entry weighs nothing and gets
        // the floor. An entry for a stream that is not listed is left out of the sum, so 10 frames
        // on stream 2 are all of the weight although stream 1 has 50.
        Rates weights;
        Rates expected;
    };
    const std::vector<Case> cases = {
        {"even", {0, 1}, {{0, 30}, {1, 30}}, {{0, 5'000'000}, {1, 5'000'000}}},
        {"all on the primary", {0, 1}, {{0, 60}}, {{0, 10'000'000}, {1, 2'500'000}}},
        {"no weights: the first stream", {0, 1}, {}, {{0, 10'000'000}, {1, 2'500'000}}},
        {"weights of streams not listed count nothing",
         {0, 2},
         {{1, 50}, {2, 10}},
         {{0, 2'500'000}, {2, 10'000'000}}},
        {"floor of a quarter with two streams",
         {0, 1},
         {{0, 99}, {1, 1}},
         {{0, 9'900'000}, {1, 2'500'000}}},
        {"four streams",
         {0, 1, 2, 3},
         {{0, 1}, {1, 1}, {2, 1}, {3, 1}},
         {{0, 2'500'000}, {1, 2'500'000}, {2, 2'500'000}, {3, 2'500'000}}},
        {"no streams", {}, {{0, 5}}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SenderPipeline::splitRates(10'000'000, c.streams, c.weights), c.expected)
            << c.name;
}

TEST_F(PipelineTest, DesiredStreamsAreClampedToOneToFour) {
    makePipeline();
    // The wish is limited when it is set, so reading it back gives the limited number: 0 and -3
    // become 1, and 9 becomes 4.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{0, 1}, {1, 1}, {-3, 1},
                                                                      {2, 2}, {4, 4}, {9, 4}};
    for (auto [given, expected] : cases) {
        pipeline->setDesiredStreams(given);
        EXPECT_EQ(pipeline->desiredStreams(), expected) << given;
    }
}

// One frame in flight fills an encoder here, so each test steers frames by what it leaves
// unfinished: captures in a row go to the primary, then stream 1, then stream 2, and finishing a
// frame makes its stream free again.
class StreamsTest : public PipelineTest {
  protected:
    void SetUp() override {
        PipelineTest::SetUp();
        maxInFlight = 1;
        // Divides evenly into the floors used below: 3,000,000 for two streams and 2,000,000 for
        // three.
        baseRate = 12'000'000;
    }
    // Makes the pipeline and brings it to `streams` streams.
    void start(std::int64_t streams) {
        makePipeline();
        pipeline->setDesiredStreams(streams);
        // The wish alone creates nothing; a submitted frame starts the creation, and running the
        // clock carries it out.
        capture(nextPts++);
        clock->runUntilIdle();
        // Leaves the primary free for the test's next capture. It also counts as one sent frame on
        // stream 0, which shifts the ratios in the rate tests.
        ASSERT_TRUE(primary.emit(10, true));
    }
};

TEST_F(StreamsTest, WantingThreeStreamsMakesTwoEncodersInOneTaskOffTheCapturePath) {
    makePipeline();
    pipeline->setDesiredStreams(3);
    capture(1);
    capture(2);  // a second submission while the first creation is under way places none
    EXPECT_TRUE(made.empty()) << "made on the extras queue, not the capture path";
    // The clock returns how many tasks it ran: one, although two encoders were made.
    EXPECT_EQ(clock->runUntilIdle(), 1u);
    ASSERT_EQ(made.size(), 2u);
    auto extras = pipeline->extras();
    ASSERT_EQ(extras.size(), 2u);
    EXPECT_EQ(extras[0].stream, 1);
    EXPECT_EQ(extras[1].stream, 2);
    EXPECT_EQ(extras[0].id, 1);
    EXPECT_EQ(extras[1].id, 2);
    auto logged = lines("encoder_streams");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["from"], 1);
    EXPECT_EQ(logged[0]["to"], 3);
    // No frame has been sent yet, so there are no weights: the primary keeps the whole rate and
    // both extras get the floor, 12,000,000 / 3 / 2.
    EXPECT_EQ(logged[0]["bitrate_primary"], 12'000'000);
    EXPECT_EQ(logged[0]["bitrate_extra"], 2'000'000);
    EXPECT_TRUE(logged[0]["create_ms"].is_number());
    EXPECT_EQ(pipeline->appliedRates(), (Rates{{0, 12'000'000}, {1, 2'000'000}, {2, 2'000'000}}));
    EXPECT_EQ(made[0].encoder->writtenBitRate(), 2'000'000);

    // The primary is full: the next frames go to the new streams, each starting with a key frame.
    capture(3);
    capture(4);
    // All three streams now hold a frame, so this one finds no free encoder.
    capture(5);
    ASSERT_EQ(made[0].submitted().size(), 1u);
    ASSERT_EQ(made[1].submitted().size(), 1u);
    EXPECT_TRUE(made[0].submitted()[0].forceKeyFrame);
    EXPECT_TRUE(made[1].submitted()[0].forceKeyFrame);
    EXPECT_EQ(pipeline->takeSecond().skippedBacklog, 2);  // frame 2, then frame 5
}

TEST_F(StreamsTest, AKeyFrameRequestForcesTheNextFrameOfEveryStreamOnItsOwnEncoder) {
    start(3);
    ASSERT_EQ(made.size(), 2u);
    capture(nextPts++);  // primary
    capture(nextPts++);  // stream 1, a new stream: a key frame
    capture(nextPts++);  // stream 2, likewise
    ASSERT_TRUE(primary.emit(10));
    ASSERT_TRUE(made[0].emit(10, true));
    ASSERT_TRUE(made[1].emit(10, true));
    // The request is kept for each stream separately. Were it cleared by the first forced frame,
    // streams 1 and 2 would go on without a key frame.
    pipeline->requestKeyframe();
    capture(nextPts++);  // primary
    capture(nextPts++);  // stream 1
    capture(nextPts++);  // stream 2
    // Only the primary is freed, so the next capture must go there and shows that its part of the
    // request is used up.
    ASSERT_TRUE(primary.emit(10));
    capture(nextPts++);  // primary again: no longer forced
    const auto p = primary.submitted();
    // The one submitted by start, then the three from this test.
    ASSERT_EQ(p.size(), 4u);
    EXPECT_FALSE(p[1].forceKeyFrame);
    EXPECT_TRUE(p[2].forceKeyFrame);
    EXPECT_FALSE(p[3].forceKeyFrame);
    ASSERT_EQ(made[0].submitted().size(), 2u);
    ASSERT_EQ(made[1].submitted().size(), 2u);
    EXPECT_TRUE(made[0].submitted()[1].forceKeyFrame);
    EXPECT_TRUE(made[1].submitted()[1].forceKeyFrame);
}

TEST_F(StreamsTest, FramesOfExtraStreamsCarryTheirIndexAndAnExtraThatLeftIsIgnored) {
    start(2);
    ASSERT_EQ(made.size(), 1u);
    sink->take();
    capture(nextPts++);  // primary
    capture(nextPts++);  // stream 1
    // The extra finishes before the primary although its frame was captured later. The batches
    // below come in that order, since frames are sent as they are finished.
    ASSERT_TRUE(made[0].emit(10, true));
    ASSERT_TRUE(primary.emit(10));
    auto batches = sink->take();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(testing::headerOf(batches[0].datagrams[0]).flags.streamIndex(), 1);
    EXPECT_EQ(testing::headerOf(batches[1].datagrams[0]).flags.streamIndex(), 0);

    capture(nextPts++);  // primary
    capture(nextPts++);  // stream 1
    // Stream 1 still has a frame in flight. Its output arrives after the encoder has left and must
    // not reach the sink.
    pipeline->dropExtras();
    EXPECT_TRUE(pipeline->extras().empty());
    EXPECT_EQ(pipeline->desiredStreams(), 1);
    ASSERT_TRUE(made[0].emit(10));
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(StreamsTest, FewerWantedStreamsKeepTheFirstExtraEncoders) {
    start(4);
    ASSERT_EQ(made.size(), 3u);
    // Takes effect at the next capture. Nothing has to be created, so the extras are cut down
    // right there, without running the clock, and the log has no creation time.
    pipeline->setDesiredStreams(2);
    capture(nextPts++);
    auto extras = pipeline->extras();
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ(extras[0].encoder, made[0].encoder);
    auto logged = lines("encoder_streams");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1]["from"], 4);
    EXPECT_EQ(logged[1]["to"], 2);
    EXPECT_TRUE(logged[1]["create_ms"].is_null());
    EXPECT_EQ(logged[1]["bitrate_primary"], 12'000'000);
    // The floor rises with fewer streams: 12,000,000 / 2 / 2, where four streams had 1,500,000
    // each.
    EXPECT_EQ(logged[1]["bitrate_extra"], 3'000'000);
    // The two encoders that left are only set aside on the capture path; they are gone once the
    // queued work has run.
    EXPECT_EQ(pipeline->retiredWaiting(), 2u);
    clock->runUntilIdle();
    EXPECT_EQ(pipeline->retiredWaiting(), 0u);
}

TEST_F(StreamsTest, ASizeChangeRetiresTheExtrasAndMakesNewOnesOfTheNewSize) {
    start(3);
    ASSERT_EQ(made.size(), 2u);
    capture(nextPts++, 96, 64);
    // The new primary exists as soon as the capture returns, while the extras of the old size are
    // already out. Their replacements come from the queue, which brings the total to 2 + 1 + 2 =
    // 5.
    ASSERT_EQ(made.size(), 3u);  // the new primary
    EXPECT_EQ(pipeline->currentEncoder(), made[2].encoder);
    EXPECT_TRUE(pipeline->extras().empty());
    clock->runUntilIdle();
    ASSERT_EQ(made.size(), 5u);
    for (const auto& e : pipeline->extras()) {
        EXPECT_EQ(e.encoder->config().width, 96);
        EXPECT_EQ(e.encoder->config().height, 64);
    }
    EXPECT_EQ(pipeline->extras().size(), 2u);
}

TEST_F(StreamsTest, FailedCreationsBackOffExponentially) {
    makePipeline();
    pipeline->setDesiredStreams(2);
    factoryFails = true;
    // Each failure doubles the wait: 2 s, 4 s, 8 s, 16 s, 32 s, then 64 s from the sixth on.
    const std::vector<std::uint64_t> waitsMs = {2000, 4000, 8000, 16000, 32000, 64000, 64000};
    capture(nextPts++);
    clock->runUntilIdle();
    // Each round starts with i + 1 failures on record, tries one millisecond too early, then on
    // time, and that second try adds the failure the next round begins with.
    for (std::size_t i = 0; i < waitsMs.size(); ++i) {
        auto failed = lines("encoder_extra_failed");
        ASSERT_EQ(failed.size(), i + 1);
        EXPECT_EQ(failed.back()["failures"], static_cast<int>(i + 1));
        EXPECT_EQ(failed.back()["error"], "VTCompressionSessionCreate 失敗 OSStatus=-12908");
        advanceMs(waitsMs[i] - 1);
        // Frees the primary so that the capture is submitted; it is a submission that makes the
        // pipeline look at the missing streams again.
        ASSERT_TRUE(primary.emit(10));
        capture(nextPts++);
        clock->runUntilIdle();
        EXPECT_EQ(lines("encoder_extra_failed").size(), i + 1)
            << "too early after failure " << i + 1;
        advanceMs(1);
        ASSERT_TRUE(primary.emit(10));
        capture(nextPts++);
        clock->runUntilIdle();
    }
    factoryFails = false;
    // The wait has reached its longest value, so 64 seconds are enough for the next try, which now
    // succeeds.
    advanceMs(64000);
    ASSERT_TRUE(primary.emit(10));
    capture(nextPts++);
    clock->runUntilIdle();
    EXPECT_EQ(pipeline->extras().size(), 1u);
}

TEST_F(StreamsTest, ABrokenExtraIsReplaced) {
    start(2);
    ASSERT_EQ(made.size(), 1u);
    capture(nextPts++);  // primary
    capture(nextPts++);  // stream 1
    // A single error is enough to give up this extra. It is noticed at the next capture, which
    // takes the encoder out; the new one is made on the queue.
    ASSERT_TRUE(made[0].fail(-12912));
    ASSERT_TRUE(primary.emit(10));
    capture(nextPts++);
    auto logged = lines("encoder_extra_rebuild_after_errors");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["streams"], nlohmann::json::array({1}));
    EXPECT_EQ(logged[0]["errors"], nlohmann::json::array({1}));
    EXPECT_TRUE(pipeline->extras().empty());
    clock->runUntilIdle();
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(pipeline->extras().size(), 1u);
    EXPECT_EQ(pipeline->extras()[0].stream, 1);
    // The replacement takes over stream index 1 but gets a fresh id, so the two encoders of that
    // stream can be told apart.
    EXPECT_EQ(pipeline->extras()[0].id, 2);
    EXPECT_EQ(pipeline->takeSecond().extraRebuilds, 1);
}

TEST_F(StreamsTest, RatesFollowTheStreamsWithinTheTenPercentRule) {
    start(2);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(pipeline->appliedRates(), (Rates{{0, 12'000'000}, {1, 3'000'000}}));
    // Each round gives one frame to both streams, the primary first, and finishes both so that the
    // next round meets free encoders.
    auto pairs = [&](int n) {
        for (int i = 0; i < n; ++i) {
            capture(nextPts++);  // primary
            capture(nextPts++);  // stream 1
            ASSERT_TRUE(primary.emit(10));
            ASSERT_TRUE(made[0].emit(10));
        }
    };
    // A second in which both streams carried frames.
    pairs(5);
    SenderSecond second = pipeline->takeSecond();
    EXPECT_EQ(second.streams, 2);
    // Five from each stream, and the key frame from start on the primary.
    EXPECT_EQ(second.sentByStream, (SenderSecond::StreamCounts{{0, 6}, {1, 5}}));
    clock->runUntilIdle();
    // 6 and 5 elevenths of 12,000,000, rounded down. Taking the second hands over the frame
    // counts, and the queued work then sets the rates.
    EXPECT_EQ(pipeline->appliedRates(), (Rates{{0, 6'545'454}, {1, 5'454'545}}));
    EXPECT_EQ(made[0].encoder->writtenBitRate(), 5'454'545);

    // 5 to 4 gives 6,666,666 and 5,333,333: both within 10 %, nothing is set.
    pairs(4);
    // A fifth frame on the primary alone, which makes the ratio 5 to 4. The resulting rates differ
    // from those in force by about 1.9 and 2.2 percent.
    capture(nextPts++);
    ASSERT_TRUE(primary.emit(10));
    pipeline->takeSecond();
    clock->runUntilIdle();
    EXPECT_EQ(pipeline->appliedRates(), (Rates{{0, 6'545'454}, {1, 5'454'545}}));

    // A network-scale change sets every rate that differs: with no frames counted since the
    // last second the primary takes all of 6,000,000 and the extra its floor of a quarter.
    pipeline->setNetworkScale(0.5);
    clock->runUntilIdle();
    EXPECT_EQ(primary.encoder->writtenBitRate(), 6'000'000);
    EXPECT_EQ(made[0].encoder->writtenBitRate(), 1'500'000);
}

TEST_F(StreamsTest, ThirtyFramesInARowOnThePrimaryGiveItTheWholeRateAgain) {
    start(2);
    ASSERT_EQ(made.size(), 1u);
    // Six frames to five, counting the one from start, moves the primary down to 6,545,454. The
    // last frame of the loop goes to stream 1, so the run on the primary starts from zero below.
    for (int i = 0; i < 5; ++i) {
        capture(nextPts++);  // primary
        capture(nextPts++);  // stream 1
        ASSERT_TRUE(primary.emit(10));
        ASSERT_TRUE(made[0].emit(10));
    }
    pipeline->takeSecond();
    clock->runUntilIdle();
    ASSERT_EQ(pipeline->appliedRates().at(0), 6'545'454);
    for (int i = 0; i < 29; ++i) {
        capture(nextPts++);
        ASSERT_TRUE(primary.emit(10));
    }
    EXPECT_EQ(primary.encoder->writtenBitRate(), 6'545'454);
    // The thirtieth frame in a row raises the rate when it is submitted, before it is finished and
    // without a queued task or the end of a second.
    capture(nextPts++);
    EXPECT_EQ(primary.encoder->writtenBitRate(), 12'000'000);
    EXPECT_EQ(pipeline->appliedRates().at(0), 12'000'000);
}

TEST_F(StreamsTest, TakingASecondCollectsTheExtraEncodersWindows) {
    start(3);
    capture(nextPts++);  // primary
    capture(nextPts++);  // stream 1
    capture(nextPts++);  // stream 2
    // The three frames were submitted at the same virtual time, so the one finished now took
    // exactly 4 ms.
    advanceMs(4);
    ASSERT_TRUE(made[0].emit(10, true));
    ASSERT_TRUE(made[1].fail(-7));
    const SenderSecond s = pipeline->takeSecond();
    EXPECT_EQ(s.streams, 3);
    // The failed frame of stream 2 has an entry here too, beside the finished one of stream 1.
    EXPECT_EQ(s.extraEncodeMs.size(), 2u);
    EXPECT_EQ(s.extraEncodeMsByStream.at(1), std::vector<double>{4.0});
    EXPECT_EQ(s.streamErrors, (SenderSecond::StreamCounts{{2, 1}}));
    EXPECT_EQ(s.droppedByStream, (SenderSecond::StreamCounts{{2, 1}}));
    const SenderSecond next = pipeline->takeSecond();
    EXPECT_TRUE(next.extraEncodeMs.empty());
    // The number of streams is a present state and not a count, so it stays while the collected
    // times start again from empty.
    EXPECT_EQ(next.streams, 3);
}

}  // namespace
}  // namespace duvela
