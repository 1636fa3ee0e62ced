// The pipeline's intake, choice of encoder, waiting frame, drops and the rebuild of its primary
// encoder, in virtual time with scripted encoders.
#include <gtest/gtest.h>

#include "tests/DuvelaMacCore/Transport/PipelineFixture.h"

namespace duvela {
namespace {

using testing::PipelineTest;

// Checks how a pipeline treats captured frames: which encoder takes them, which ones wait, are
// dropped or are submitted again, and when the primary encoder is replaced. The first three tests
// call static rules with fixed values. The others go through the fixture: capture feeds a frame,
// emit or fail answers a submission, and the sink, the counters from takeSecond and the log lines
// show the result. Work the pipeline defers runs when the test moves the virtual clock, so the
// order of capture, answer and clock steps decides what each check sees.
TEST(SenderPipelineRules, ScaledBitRateGrowsWithTheAreaUpToTwice) {
    EXPECT_EQ(SenderPipeline::scaledBitRate(8'000'000, 1920, 1080), 8'000'000);
    // The base area is 2136 by 1502, or 3,208,272 pixels: 4,096,000 / 3,208,272 is about 1.2767,
    // and 8,000,000 times that ratio, rounded down, is 10,213,597. Smaller pictures keep the full
    // base rate, as 1920 by 1080 does.
    EXPECT_EQ(SenderPipeline::scaledBitRate(8'000'000, 2560, 1600), 10'213'597);
    // 12,000,000 pixels would be about 3.74 times the base rate, so the limit of two applies.
    EXPECT_EQ(SenderPipeline::scaledBitRate(8'000'000, 4000, 3000), 16'000'000);
    EXPECT_EQ(SenderPipeline::scaledBitRate(8'000'000, 2136, 1502), 8'000'000);
}

// Each candidate is a count of frames in flight and an error flag, the primary first, and the
// limit is 2. A healthy primary below the limit wins even over an idle extra. Otherwise the load
// decides, with an erroring encoder counted one higher: 0 with errors ties with 1 without, and the
// healthy one is taken. An empty list gives 0, which is then no valid index.
TEST(SenderPipelineRules, PickEncoderPrefersThePrimaryThenTheLeastLoaded) {
    using C = SenderPipeline::Candidate;
    struct Case {
        const char* name;
        std::vector<C> candidates;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {"none", {}, 0},
        {"primary free", {{1, false}, {0, false}}, 0},
        {"primary erroring", {{0, true}, {1, false}}, 1},
        {"least in flight", {{2, false}, {1, false}, {0, false}}, 2},
        {"equal load: the healthy one", {{2, false}, {0, true}, {1, false}}, 2},
        {"equal load: the earlier one", {{2, false}, {1, false}, {1, false}}, 1},
        {"erroring counts one more", {{2, false}, {0, true}, {0, false}}, 2},
        {"all full, one candidate", {{5, false}}, 0},
        {"all full: the least in flight", {{3, false}, {2, false}, {2, true}}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SenderPipeline::pickEncoder(c.candidates, 2), c.expected) << c.name;
}

TEST(SenderPipelineRules, ErrorRebuildRule) {
    const std::uint64_t now = 10'000'000'000;
    struct Case {
        const char* name;
        std::int64_t errors;
        std::optional<std::int32_t> status;
        std::optional<std::uint64_t> lastRebuild;
        bool expected;
    };
    // Thirty errors suffice even 1 ns after a rebuild. Below that a listed status is needed, here
    // -12903 or -12912, and at least 1.5 s since the last rebuild, the bound included.
    const std::vector<Case> cases = {
        {"no errors", 0, -12912, std::nullopt, false},
        {"thirty whatever the status", 30, -1, now - 1, true},
        {"29 of an unlisted status", 29, -1, std::nullopt, false},
        {"one invalid-session error", 1, -12903, std::nullopt, true},
        {"one malfunction", 1, -12912, std::nullopt, true},
        {"no status", 5, std::nullopt, std::nullopt, false},
        {"listed status, 1.4 s after a rebuild", 1, -12912, now - 1'400'000'000, false},
        {"listed status, 1.5 s after a rebuild", 1, -12912, now - 1'500'000'000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SenderPipeline::shouldRebuildForErrors(c.errors, c.status, c.lastRebuild, now),
                  c.expected)
            << c.name;
    }
}

TEST_F(PipelineTest, PausedHeldRetiredOrReceiverlessPipelinesOnlyCount) {
    struct Case {
        const char* name;
        std::function<void(SenderPipeline&)> set;
        bool receiver;
        std::int64_t paused, noReceiver;
    };
    const std::vector<Case> cases = {
        {"paused", [](SenderPipeline& p) { p.pause(); }, true, 2, 0},
        {"held", [](SenderPipeline& p) { p.setHeld(true); }, true, 2, 0},
        {"retired", [](SenderPipeline& p) { p.retire(); }, true, 2, 0},
        {"no receiver", [](SenderPipeline&) {}, false, 0, 2},
    };
    for (const auto& c : cases) {
        makePipeline();
        sink->receiver = c.receiver;
        c.set(*pipeline);
        capture(1);
        capture(2);
        EXPECT_EQ(primary.submitted().size(), 0u) << c.name;
        const SenderSecond s = pipeline->takeSecond();
        EXPECT_EQ(s.captured, 2) << c.name;
        EXPECT_EQ(s.paused, c.paused) << c.name;
        EXPECT_EQ(s.noReceiver, c.noReceiver) << c.name;
        // Lets this pipeline's deferred work finish before the next case replaces it.
        clock->runUntilIdle();
    }
    // The newest capture is kept: resuming and asking for a picture encodes it.
    makePipeline();
    sink->receiver = true;
    pipeline->pause();
    capture(1);
    advanceMs(300);
    pipeline->resume();
    // The resend is deferred to the clock's run, and finds the capture that the pause had kept
    // back.
    pipeline->resendLastFrame(150);
    clock->runUntilIdle();
    ASSERT_EQ(primary.submitted().size(), 1u);
    EXPECT_TRUE(primary.submitted()[0].forceKeyFrame);
}

TEST_F(PipelineTest, PresentationAndCaptureTimesHandedToEncodersAlwaysGrow) {
    maxInFlight = 10;
    makePipeline();
    capture(100, 64, 48, 5'000);
    capture(100, 64, 48, 5'000);  // same times again
    capture(90, 64, 48, 4'000);   // older times
    // A capture time of 0 is passed on as 0 rather than raised to 5,003.
    capture(200, 64, 48, std::uint64_t{0});
    auto submitted = primary.submitted();
    ASSERT_EQ(submitted.size(), 4u);
    auto ms = [](const platform::MediaTime& t) {
        return static_cast<double>(t.value) / t.timescale * 1000.0;
    };
    EXPECT_DOUBLE_EQ(ms(submitted[0].pts), 100);
    // A time that does not grow is replaced by the last one handed out plus 1 ms: the second 100
    // becomes 101, and 90 becomes 102. The 200 is already larger and stays.
    EXPECT_DOUBLE_EQ(ms(submitted[1].pts), 101);
    EXPECT_DOUBLE_EQ(ms(submitted[2].pts), 102);
    EXPECT_DOUBLE_EQ(ms(submitted[3].pts), 200);
    // Capture times go out in the frames' headers.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(primary.emit(10));
    std::vector<std::uint64_t> captureTimes;
    for (auto& batch : sink->take())
        captureTimes.push_back(testing::headerOf(batch.datagrams[0]).timeA);
    EXPECT_EQ(captureTimes, (std::vector<std::uint64_t>{5'000, 5'001, 5'002, 0}));
}

TEST_F(PipelineTest, AFrameWaitsWhileTheEncoderIsFullAndANewerOneReplacesIt) {
    makePipeline();
    capture(1);
    capture(2);
    EXPECT_EQ(primary.waiting(), 2u);
    capture(3);  // waits
    pipeline->requestKeyframe();
    capture(5);  // newer: replaces frame 3
    capture(4);  // older than the waiting frame: let go
    EXPECT_EQ(primary.submitted().size(), 2u);
    SenderSecond s = pipeline->takeSecond();
    // Frames 3, 5 and 4 each met a full encoder; only 5 took the place of a waiting frame.
    EXPECT_EQ(s.skippedBacklog, 3);
    EXPECT_EQ(s.backlogReplaced, 1);

    // Frees one of the two places; the waiting frame moves only when the clock runs.
    ASSERT_TRUE(primary.emit(100, true));
    clock->runUntilIdle();  // the waiting frame goes to the encoder
    auto submitted = primary.submitted();
    ASSERT_EQ(submitted.size(), 3u);
    EXPECT_EQ(submitted[2].pts.value, 5);
    EXPECT_TRUE(submitted[2].forceKeyFrame) << "the key-frame request waited for this frame";
    s = pipeline->takeSecond();
    EXPECT_EQ(s.backlogSentLater, 1);
}

// Frames 3 and 4 fill both places, so the resend can't go in and the count stays at 4. Its
// key-frame demand is kept and marks the fifth submission, made once an output frees a place.
TEST_F(PipelineTest, AKeyFrameAskedForWhileTheFrameMustWaitIsKeptForTheNextSubmission) {
    makePipeline();
    capture(1);
    capture(2);
    ASSERT_TRUE(primary.emit(10, true));
    ASSERT_TRUE(primary.emit(10));
    // The pipeline's own idle resend forces a key frame; with the encoder full it waits.
    capture(3);
    capture(4);
    advanceMs(200);
    pipeline->resendLastFrame(150);
    clock->runUntilIdle();
    EXPECT_EQ(primary.submitted().size(), 4u);
    ASSERT_TRUE(primary.emit(10));
    clock->runUntilIdle();
    auto submitted = primary.submitted();
    ASSERT_EQ(submitted.size(), 5u);
    EXPECT_FALSE(submitted[2].forceKeyFrame);
    EXPECT_TRUE(submitted[4].forceKeyFrame);
}

TEST_F(PipelineTest, OnlyTheFirstFrameAndRequestedOnesAreKeyFrames) {
    maxInFlight = 10;
    makePipeline();
    capture(1);
    capture(2);
    pipeline->requestKeyframe();
    capture(3);
    capture(4);
    std::vector<bool> forced;
    for (auto& s : primary.submitted()) forced.push_back(s.forceKeyFrame);
    EXPECT_EQ(forced, (std::vector<bool>{true, false, true, false}));
}

TEST_F(PipelineTest, ADroppedFrameIsResubmittedFromTheLastCaptureAtMostTwiceBetweenSentFrames) {
    maxInFlight = 10;
    makePipeline();
    capture(1);
    ASSERT_TRUE(primary.fail(-1));  // the forced first frame fails
    capture(2);
    EXPECT_TRUE(primary.submitted()[1].forceKeyFrame) << "a lost forced key frame is forced again";
    advanceMs(50);
    EXPECT_EQ(primary.submitted().size(), 2u) << "a newer frame went in: no resubmission";
    ASSERT_TRUE(primary.fail(-1));
    advanceMs(49);
    EXPECT_EQ(primary.submitted().size(), 2u);
    advanceMs(1);
    ASSERT_EQ(primary.submitted().size(), 3u) << "the last capture, 50 ms after the drop";
    EXPECT_TRUE(primary.submitted()[2].forceKeyFrame);
    ASSERT_TRUE(primary.fail(-1));  // a third drop: both resubmissions are used up
    advanceMs(100);
    EXPECT_EQ(primary.submitted().size(), 3u);
    const SenderSecond s = pipeline->takeSecond();
    // All three failures count for stream 0, but only one resubmission was made: the first was
    // given up for frame 2, yet still used one of the two.
    EXPECT_EQ(s.droppedByStream, (SenderSecond::StreamCounts{{0, 3}}));
    EXPECT_EQ(s.droppedResends, 1);
    // A sent frame allows two again.
    capture(9);
    ASSERT_TRUE(primary.emit(10, true));
    capture(10);
    ASSERT_TRUE(primary.fail(-1));
    advanceMs(50);
    EXPECT_EQ(primary.submitted().size(), 6u);
}

TEST_F(PipelineTest, AFrameOfAnotherSizeWithoutAFactoryIsDroppedUncounted) {
    // Without a factory no encoder for 96 by 64 can be made, and the 64 by 48 primary does not
    // take the frame.
    makePipeline(false);
    capture(1, 96, 64);
    EXPECT_EQ(primary.submitted().size(), 0u);
    const SenderSecond s = pipeline->takeSecond();
    EXPECT_EQ(s.captured, 1);
    EXPECT_EQ(s.skippedBacklog + s.paused + s.noReceiver + s.encoderSwaps, 0);
}

TEST_F(PipelineTest, ASizeChangeSwapsThePrimaryAndIgnoresTheOldEncodersOutput) {
    makePipeline();
    std::vector<double> swapped;
    pipeline->setOnEncoderSwapped(
        [&](std::shared_ptr<VideoEncoder>, double ms) { swapped.push_back(ms); });
    capture(1);
    ASSERT_TRUE(primary.emit(10, true));
    capture(2);  // still in the old encoder when the size changes
    capture(3, 96, 64);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(pipeline->currentEncoder(), made[0].encoder);
    EXPECT_EQ(pipeline->generation(), 1);
    ASSERT_EQ(made[0].submitted().size(), 1u);
    // The new encoder has no earlier frame to predict from, so its first must be a key frame.
    EXPECT_TRUE(made[0].submitted()[0].forceKeyFrame);
    EXPECT_EQ(swapped.size(), 1u);
    auto swapLines = lines("encoder_swapped");
    ASSERT_EQ(swapLines.size(), 1u);
    EXPECT_EQ(swapLines[0]["from"], (nlohmann::json{{"w", 64}, {"h", 48}}));
    EXPECT_EQ(swapLines[0]["to"], (nlohmann::json{{"w", 96}, {"h", 64}}));
    EXPECT_EQ(swapLines[0]["generation"], 1);

    sink->take();
    ASSERT_TRUE(primary.emit(10));  // the replaced encoder's late output
    EXPECT_TRUE(sink->take().empty());
    EXPECT_EQ(pipeline->takeSecond().encoderSwaps, 1);

    // The old encoder waits for the release queue, not the capture path.
    std::weak_ptr<VideoEncoder> old = primary.encoder;
    // Drops the fixture's own reference; the encoder then lives on through the pipeline's pending
    // release, which the clock's run carries out.
    primary.encoder.reset();
    EXPECT_FALSE(old.expired());
    clock->runUntilIdle();
    EXPECT_TRUE(old.expired());
}

// The encoder of the old size is ended before the new one is made, whether or not that works:
// after a failure nothing encodes until a new encoder is made two seconds on, at whatever size
// the frames then have.
TEST_F(PipelineTest, AFailedResizeWaitsTwoSecondsWithTheOldEncoderEnded) {
    makePipeline();
    factoryFails = true;
    capture(1, 96, 64);
    auto failed = lines("encoder_swap_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["resize_failures"], 1);
    EXPECT_EQ(failed[0]["error"], "VTCompressionSessionCreate 失敗 OSStatus=-12908");
    factoryFails = false;
    advanceMs(1999);
    capture(2, 96, 64);  // within 2 s: no new attempt, not encoded
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(primary.submitted().size(), 0u);
    advanceMs(1);
    factoryFails = true;
    capture(3, 96, 64);
    // Same moment as the second failure, so this makes no attempt; frame 5, two seconds on, makes
    // the third.
    capture(4, 96, 64);
    advanceMs(2000);
    capture(5, 96, 64);
    EXPECT_TRUE(pipeline->resizeKeepsFailing());
    EXPECT_EQ(lines("encoder_swap_failed").back()["resize_failures"], 3);
    capture(6);  // a frame of the old size clears the count
    EXPECT_FALSE(pipeline->resizeKeepsFailing());
    // Frame 6 has the old encoder's size, but that encoder is already ended and can't take it.
    EXPECT_EQ(primary.submitted().size(), 0u);
    EXPECT_TRUE(primary.state->invalidated);
    factoryFails = false;
    advanceMs(2000);
    // The wait runs from the third failure, and this frame has the first size again, so the new
    // encoder is made for 64 by 48.
    capture(7);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(made[0].submitted().size(), 1u);
    EXPECT_TRUE(made[0].submitted()[0].forceKeyFrame);
    EXPECT_EQ(primary.submitted().size(), 0u);
}

TEST_F(PipelineTest, ThirtyErrorsInARowRebuildThePrimaryAtTheNextFrame) {
    maxInFlight = 100;
    makePipeline();
    for (int i = 0; i < 29; ++i) {
        capture(i + 1);
        ASSERT_TRUE(primary.fail(-1));
    }
    clock->runUntilIdle();
    // Its failure is the thirtieth in a row; the rebuild then happens inside the next capture, and
    // frame 41 goes to the new encoder.
    capture(40);
    EXPECT_TRUE(made.empty()) << "29 errors of an unlisted status do not rebuild";
    ASSERT_TRUE(primary.fail(-1));
    capture(41);
    ASSERT_EQ(made.size(), 1u);
    auto rebuilt = lines("encoder_rebuild_after_errors");
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0]["errors"], 30);
    EXPECT_EQ(rebuilt[0]["status"], -1);
    EXPECT_EQ(made[0].submitted().size(), 1u);
    EXPECT_EQ(pipeline->generation(), 1);
}

TEST_F(PipelineTest, AListedErrorRebuildsAtOnceButAtMostOncePerSecondAndAHalf) {
    maxInFlight = 100;
    makePipeline();
    capture(1);
    ASSERT_TRUE(primary.fail(-12912));
    capture(2);
    ASSERT_EQ(made.size(), 1u);
    // The replacement fails with a listed status too, but its making started the 1.5 s wait: frame
    // 3 at 1,000 ms rebuilds nothing, frame 4 at 1,500 ms does.
    ASSERT_TRUE(made[0].fail(-12903));
    advanceMs(1000);
    capture(3);
    EXPECT_EQ(made.size(), 1u);
    ASSERT_TRUE(made[0].fail(-12903));
    advanceMs(500);
    capture(4);
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(lines("encoder_rebuild_after_errors").size(), 2u);
}

TEST_F(PipelineTest, ARequestedRebuildWaitsForTheNextFrameAndResendsTheLastCapture) {
    makePipeline();
    capture(1);
    ASSERT_TRUE(primary.emit(10, true));
    advanceMs(200);
    // Only marks the rebuild and schedules a resend; the encoder is replaced when that frame, the
    // last capture, is taken in.
    pipeline->requestEncoderRebuild(true);
    EXPECT_TRUE(made.empty());
    clock->runUntilIdle();  // the resend provokes the rebuild
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].submitted()[0].forceKeyFrame);
    EXPECT_EQ(lines("resend_last_frame").size(), 1u);
    capture(2);
    EXPECT_EQ(made.size(), 1u) << "one request, one rebuild";
}

// The primary's base rate is 8,000,000, so at 0.5 it runs at 4,000,000; an encoder of 16,000,000
// needs 0.25 for the same. In the last case 0.02 was raised to 0.05, or 400,000; matching it would
// need 0.025, below the floor, so the scale stays and the rate becomes 800,000.
TEST_F(PipelineTest, SwapUnderAReducedNetworkScaleKeepsTheEffectiveRateNearTheOld) {
    struct Case {
        double scale;
        std::int64_t newRate;
        double expectedScale;
        bool logged;
    };
    const std::vector<Case> cases = {
        {0.5, 16'000'000, 0.25, true},
        {1.0, 16'000'000, 1.0, false},
        {0.5, 4'000'000, 0.5, false},     // a cheaper encoder: nothing to correct
        {0.02, 16'000'000, 0.05, false},  // clamped to the floor of the scale
    };
    for (const auto& c : cases) {
        made.clear();
        factoryRate = c.newRate;
        makePipeline();
        pipeline->setNetworkScale(c.scale);
        clock->runUntilIdle();
        capture(1, 96, 64);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_DOUBLE_EQ(pipeline->networkScale(), c.expectedScale) << c.scale;
        const auto rescaled = lines("network_rate_rescaled");
        // The newest line must carry this case's scale, so one left by an earlier case is not
        // mistaken for it.
        EXPECT_EQ(!rescaled.empty() && rescaled.back()["scale"] == c.expectedScale, c.logged)
            << c.scale;
        if (c.expectedScale < 1.0) {
            const auto expected =
                static_cast<std::int64_t>(static_cast<double>(c.newRate) * c.expectedScale);
            EXPECT_EQ(made[0].encoder->writtenBitRate(), expected);
            EXPECT_EQ(pipeline->appliedRates().at(0), expected);
        }
        pipeline.reset();
        clock->runUntilIdle();
    }
}

TEST_F(PipelineTest, NetworkScaleIsClampedAndAnUnchangedValueSchedulesNothing) {
    makePipeline();
    pipeline->setNetworkScale(0.01);
    EXPECT_DOUBLE_EQ(pipeline->networkScale(), 0.05);
    clock->runUntilIdle();
    // 5 percent of 8,000,000; the scale reads back at once, while the encoder's rate follows after
    // the deferred work.
    EXPECT_EQ(primary.encoder->writtenBitRate(), 400'000);
    pipeline->setNetworkScale(2.0);
    EXPECT_DOUBLE_EQ(pipeline->networkScale(), 1.0);
    // One deferred task for the changed scale, and below none for setting 1.0 again.
    EXPECT_EQ(clock->runUntilIdle(), 1u);
    EXPECT_EQ(primary.encoder->writtenBitRate(), 8'000'000);
    pipeline->setNetworkScale(1.0);
    EXPECT_EQ(clock->runUntilIdle(), 0u);
}

}  // namespace
}  // namespace duvela
