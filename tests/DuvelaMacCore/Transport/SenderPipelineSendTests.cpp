// What the pipeline sends for each encoded frame, its tail resends, NACK repairs, idle resends
// and per-second counters, in virtual time with scripted encoders and a recording sink.
#include <gtest/gtest.h>

#include <numeric>

#include "DuvelaProtocol/FramePayload.h"
#include "DuvelaProtocol/Reassembler.h"
#include "tests/DuvelaMacCore/Transport/PipelineFixture.h"

namespace duvela {
namespace {

using testing::PipelineTest;
using testing::RecordingSink;

// Keeps the datagrams' order and any duplicates, so comparing the result with a list checks the
// order of sending as well as which fragments went out.
std::vector<std::uint16_t> fragmentIndices(const RecordingSink::Batch& batch) {
    std::vector<std::uint16_t> indices;
    for (const auto& d : batch.datagrams) indices.push_back(testing::headerOf(d).fragIndex);
    return indices;
}

// The first argument is the fragment count and the second the attempt, counted from 0. Up to 16
// fragments, a tail resend repeats the whole frame; above that it sends just two of them.
TEST(SenderPipelineRules, TailIndices) {
    using V = std::vector<std::size_t>;
    // No fragments, or a negative count, gives an empty list rather than an index below zero.
    EXPECT_EQ(SenderPipeline::tailIndices(0, 0), V{});
    EXPECT_EQ(SenderPipeline::tailIndices(-3, 1), V{});
    EXPECT_EQ(SenderPipeline::tailIndices(3, 0), (V{0, 1, 2}));
    V all16(16);
    std::iota(all16.begin(), all16.end(), std::size_t{0});
    // 16 is the last count that is resent whole, and the attempt number makes no difference there.
    EXPECT_EQ(SenderPipeline::tailIndices(16, 1), all16);
    // One fragment more and only the two ends remain: attempt 0 takes the first and the last, here
    // 0 and 16.
    EXPECT_EQ(SenderPipeline::tailIndices(17, 0), (V{0, 16}));
    // Attempt 1 moves one step inward from both ends, so of the 40 fragments 0 to 39 it takes 1
    // and 38. The two attempts together cover four different fragments.
    EXPECT_EQ(SenderPipeline::tailIndices(40, 1), (V{1, 38}));
}

TEST_F(PipelineTest, FlagsAndPayloadFollowTheFrameAndItsStream) {
    struct Case {
        const char* name;
        VideoCodec codec;
        std::int64_t stream;
        bool key, droppable, withSets;
        // The expected byte adds up as 0x01 for a key frame, 0x02 for droppable, 0x04 for
        // parameter sets and 0x08 for HEVC, with the stream index in the upper half. A droppable
        // HEVC frame on stream 2 is 0x20 + 0x08 + 0x02 = 0x2A.
        std::uint8_t flags;
    };
    const std::vector<Case> cases = {
        {"HEVC key frame with sets", VideoCodec::hevc, 0, true, false, true, 0x0D},
        {"H.264 key frame with sets", VideoCodec::h264, 0, true, false, true, 0x05},
        {"droppable HEVC frame on stream 2", VideoCodec::hevc, 2, false, true, false, 0x2A},
        {"H.264 frame on stream 0", VideoCodec::h264, 0, false, false, false, 0x00},
        {"HEVC key frame without sets", VideoCodec::hevc, 0, true, false, false, 0x09},
        {"H.264 key frame on stream 3", VideoCodec::h264, 3, true, false, true, 0x35},
    };
    makePipeline();
    std::uint32_t expectedSeq = 0;
    for (const auto& c : cases) {
        EncodedFrame frame;
        frame.codec = c.codec;
        frame.keyframe = c.key;
        frame.droppable = c.droppable;
        frame.data = Bytes{9, 8, 7};
        if (c.withSets) frame.parameterSets = std::vector<Bytes>{{1, 2}, {3}};
        frame.captureNs = 11;
        frame.encodedNs = 22;
        frame.callbackNs = 33;
        // Changes the session before each frame, so a pipeline that read it once at creation would
        // fail on the second case.
        sessionID = 1000 + expectedSeq;
        pipeline->handleEncoded(frame, c.stream);
        auto batches = sink->take();
        ASSERT_EQ(batches.size(), 1u) << c.name;
        // Even a key frame of a single datagram is marked as paced, so here pacing follows the
        // kind of frame and not its size.
        EXPECT_EQ(batches[0].paced, c.key) << c.name;
        EXPECT_EQ(batches[0].keyFrame, c.key) << c.name;
        ASSERT_EQ(batches[0].datagrams.size(), 1u);
        const Bytes& d = batches[0].datagrams[0];
        const PacketHeader h = testing::headerOf(d);
        EXPECT_EQ(h.flags.raw, c.flags) << c.name;
        // The increment happens inside this check, so the lines below must use h.frameSeq for the
        // current frame; expectedSeq already belongs to the next one.
        EXPECT_EQ(h.frameSeq, expectedSeq++) << c.name;
        EXPECT_EQ(h.sessionID, 1000 + h.frameSeq) << "the session is read for every frame";
        EXPECT_EQ(h.timeA, 11u);
        EXPECT_EQ(h.timeB, 22u);
        EXPECT_EQ(h.timeC, 33u);
        // The payload does not say by itself whether parameter sets come first. The decoder has to
        // be told from the header flag, so a wrong flag would also spoil the frame bytes compared
        // below.
        auto payload = FramePayload::decode(std::span(d).subspan(PacketHeader::size),
                                            h.flags.contains(PacketFlags::parameterSets));
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->frame, (Bytes{9, 8, 7})) << c.name;
        EXPECT_EQ(payload->parameterSets.has_value(), c.key && c.withSets) << c.name;
    }
    // The totals follow from the table: rows 1, 2, 5 and 6 are key frames, row 3 is the droppable
    // one, and rows 1, 2, 4 and 5 ran on stream 0.
    const SenderSecond s = pipeline->takeSecond();
    EXPECT_EQ(s.sentFrames, 6);
    EXPECT_EQ(s.encoded, 6);
    EXPECT_EQ(s.keyframes, 4);
    EXPECT_EQ(s.droppableFrames, 1);
    EXPECT_EQ(s.sentDatagrams, 6);
    EXPECT_EQ(s.sentByStream, (SenderSecond::StreamCounts{{0, 4}, {2, 1}, {3, 1}}));
}

// A full datagram is 1200 bytes, 1156 of the frame and 44 of overhead. A frame of 1157 bytes
// therefore needs a second datagram for its last byte, which is 44 + 1 = 45 bytes long. The byte
// counter includes the overhead.
TEST_F(PipelineTest, PayloadsAreCutIntoDatagramsOfTheConfiguredSize) {
    makePipeline();
    sendFrame(1156);
    sendFrame(1157);
    auto batches = sink->take();
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[0].datagrams.size(), 1u);
    EXPECT_EQ(batches[0].datagrams[0].size(), 1200u);
    ASSERT_EQ(batches[1].datagrams.size(), 2u);
    EXPECT_EQ(batches[1].datagrams[0].size(), 1200u);
    EXPECT_EQ(batches[1].datagrams[1].size(), 45u);
    EXPECT_EQ(testing::headerOf(batches[1].datagrams[1]).fragCount, 2);
    EXPECT_EQ(pipeline->takeSecond().sentBytes, 1200 + 1200 + 45);
}

// The sequence number is counted per pipeline and not per stream, so the receiver sees one
// unbroken run 0, 1, 2, 3 while the stream index in the flags jumps between encoders.
TEST_F(PipelineTest, FramesOfAllEncodersShareOneSequenceInArrivalOrder) {
    makePipeline();
    EncodedFrame frame;
    frame.data = Bytes(10, 1);
    for (std::int64_t stream : {0, 1, 0, 2}) pipeline->handleEncoded(frame, stream);
    std::vector<std::pair<std::uint32_t, int>> seen;
    for (auto& b : sink->take()) {
        const auto h = testing::headerOf(b.datagrams[0]);
        seen.emplace_back(h.frameSeq, h.flags.streamIndex());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, int>>{{0, 0}, {1, 1}, {2, 0}, {3, 2}}));
}

TEST_F(PipelineTest, ARetiredPipelineDropsEncodedFramesButAPausedOneSendsThem) {
    makePipeline();
    EncodedFrame frame;
    frame.data = Bytes(10, 1);
    // Pausing does not hold back a frame that is already encoded, while retiring does. The dropped
    // frame is not counted either, which is why the second ends with one sent frame.
    pipeline->pause();
    pipeline->handleEncoded(frame, 0);
    EXPECT_EQ(sink->take().size(), 1u);
    pipeline->retire();
    pipeline->handleEncoded(frame, 0);
    EXPECT_TRUE(sink->take().empty());
    EXPECT_EQ(pipeline->takeSecond().sentFrames, 1);
}

TEST_F(PipelineTest, TheLastFrameIsResentAfter150AndAgain500MillisecondsLater) {
    struct Case {
        std::size_t bytes;
        std::vector<std::uint16_t> first, second;
    };
    const std::vector<Case> cases = {
        {10 * 1156, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {40 * 1156, {0, 39}, {1, 38}},
    };
    for (const auto& c : cases) {
        // A new pipeline for each case starts the sequence, the timers and the counters afresh, so
        // the count of two resends below belongs to this case alone.
        makePipeline();
        sendFrame(c.bytes);
        sink->take();
        // Stopping one millisecond short and then taking the last one pins the wait to exactly 150
        // ms: a timer that fired early would show up in the first check.
        advanceMs(149);
        EXPECT_TRUE(sink->take().empty());
        advanceMs(1);
        auto batches = sink->take();
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_FALSE(batches[0].paced);
        EXPECT_FALSE(batches[0].keyFrame);
        EXPECT_EQ(fragmentIndices(batches[0]), c.first);
        // The second wait runs from the first resend and not from the frame, so the second attempt
        // goes out 150 + 500 = 650 ms after the frame.
        advanceMs(499);
        EXPECT_TRUE(sink->take().empty());
        advanceMs(1);
        batches = sink->take();
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(fragmentIndices(batches[0]), c.second);
        advanceMs(5000);
        EXPECT_TRUE(sink->take().empty()) << "two attempts only";
        // Counts attempts and not datagrams: the frame of 10 fragments sends 20 datagrams in its
        // two attempts and still counts 2.
        EXPECT_EQ(pipeline->takeSecond().tailResends, 2);
    }
}

TEST_F(PipelineTest, ANewFrameReArmsTheTailTimerAndAPausedPipelineMakesNoTailResend) {
    makePipeline();
    sendFrame(100);
    // The first frame's timer would be due at 150 ms, 50 ms after the second frame. The 149 ms
    // below run to 249 ms, well past that point, and nothing may go out.
    advanceMs(100);
    sendFrame(200);
    sink->take();
    advanceMs(149);
    EXPECT_TRUE(sink->take().empty()) << "no tail resend of the earlier frame";
    advanceMs(1);
    auto batches = sink->take();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(testing::headerOf(batches[0].datagrams[0]).frameSeq, 1u);

    sendFrame(100);
    sink->take();
    pipeline->pause();
    // 700 ms is longer than both waits together, 650 ms, so neither attempt can have been merely
    // late.
    advanceMs(700);
    EXPECT_TRUE(sink->take().empty());
    pipeline->resume();
    sendFrame(100);
    sink->take();
    // The same wait on a resumed pipeline, now with a sink that has no receiver, which alone must
    // also keep the tail back.
    sink->receiver = false;
    advanceMs(700);
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(PipelineTest, TheTailOfTheLastFrameOfAStreamGoesOut150And650MillisecondsAfterIt) {
    struct Case {
        const char* name;
        // Must stay below the first wait of 150 ms, or a tail resend would go out between two
        // frames and the check in the loop would fail.
        std::uint64_t gapMs;  // between frames
        int frames;
        bool frameDuringSecondWait;  // one more frame 300 ms after the first tail resend
    };
    const std::vector<Case> cases = {
        {"60 frames a second", 16, 60, false},
        {"just under the first wait", 149, 5, false},
        {"a frame while the second attempt waits starts over", 16, 10, true},
    };
    for (const auto& c : cases) {
        makePipeline();
        for (int i = 0; i < c.frames; ++i) {
            if (i > 0) advanceMs(c.gapMs);
            sendFrame(100);
            // Taking after each frame also collects whatever went out during the gap before it, so
            // exactly one batch means that the gap was silent.
            EXPECT_EQ(sink->take().size(), 1u) << c.name << ": no tail resend between frames";
        }
        // Sequence numbers start at 0, so the last of 60 frames is number 59.
        std::uint32_t last = static_cast<std::uint32_t>(c.frames - 1);
        if (c.frameDuringSecondWait) {
            advanceMs(150);
            ASSERT_EQ(sink->take().size(), 1u) << c.name;
            // 300 ms is inside the 500 ms wait for the second attempt. The new frame has to cancel
            // that attempt and begin again with a full 150 ms; otherwise the old one would go out
            // 200 ms after it, and the waits below would meet an extra batch.
            advanceMs(300);
            sendFrame(100);
            sink->take();
            last += 1;
        }
        advanceMs(149);
        EXPECT_TRUE(sink->take().empty()) << c.name;
        advanceMs(1);
        auto batches = sink->take();
        ASSERT_EQ(batches.size(), 1u) << c.name;
        EXPECT_EQ(testing::headerOf(batches[0].datagrams[0]).frameSeq, last) << c.name;
        advanceMs(499);
        EXPECT_TRUE(sink->take().empty()) << c.name;
        advanceMs(1);
        batches = sink->take();
        ASSERT_EQ(batches.size(), 1u) << c.name;
        EXPECT_EQ(testing::headerOf(batches[0].datagrams[0]).frameSeq, last) << c.name;
        advanceMs(5000);
        EXPECT_TRUE(sink->take().empty()) << c.name;
    }
}

// A request counts as a repeat when the same frame and the same fragments were asked for a short
// while ago and the attempt is not a later one. The steps share one pipeline and build on each
// other's records, so their order and their waits matter.
TEST_F(PipelineTest, NacksResendTheMissingFragmentsAndIgnoreRepeats) {
    makePipeline();
    sendFrame(10 * 1156);  // frame 0: 10 fragments
    sendFrame(20 * 1156);  // frame 1: 20 fragments
    sink->take();
    struct Step {
        const char* name;
        // Time since the previous step, not since the frames were sent.
        std::uint64_t afterMs;
        std::uint32_t seq;
        // An empty list asks for the whole frame. Indices past the end of the frame are left out,
        // and an index listed twice is sent twice: {3, 3, 50} on a frame of 10 fragments gives 3
        // and 3.
        std::vector<std::uint16_t> missing;
        std::uint16_t attempt;
        std::vector<std::uint16_t> resent;  // empty: nothing sent
        // A repair is paced by its size alone: 20 fragments are, 16 are not.
        bool paced;
    };
    const std::vector<Step> steps = {
        {"first request", 0, 0, {2, 5}, 1, {2, 5}, false},
        {"repeat 5 ms later", 5, 0, {2, 5}, 1, {}, false},
        {"attempt 0 repeats whatever attempt was recorded", 1, 0, {2, 5}, 0, {}, false},
        {"a later attempt is resent", 1, 0, {2, 5}, 2, {2, 5}, false},
        {"15 ms later is resent", 15, 0, {2, 5}, 2, {2, 5}, false},
        {"other indices are resent", 1, 0, {4}, 2, {4}, false},
        {"listed twice and out of range", 20, 0, {3, 3, 50}, 1, {3, 3}, false},
        {"empty list: the whole frame", 20, 0, {}, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
        {"20 fragments are paced",
         20,
         1,
         {},
         1,
         [] {
             std::vector<std::uint16_t> all(20);
             std::iota(all.begin(), all.end(), std::uint16_t{0});
             return all;
         }(),
         true},
        {"16 fragments are not",
         20,
         1,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         1,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         false},
        {"a frame never sent", 20, 7, {1}, 1, {}, false},
    };
    for (const auto& step : steps) {
        advanceMs(step.afterMs);
        sink->take();  // tail resends are not the subject here
        pipeline->handleNack(step.seq, step.missing, step.attempt);
        auto batches = sink->take();
        // Covers both silent outcomes, a repeat that is ignored and a frame that is not in the
        // history. The counters after the loop tell them apart.
        if (step.resent.empty()) {
            EXPECT_TRUE(batches.empty()) << step.name;
            continue;
        }
        ASSERT_EQ(batches.size(), 1u) << step.name;
        EXPECT_EQ(fragmentIndices(batches[0]), step.resent) << step.name;
        EXPECT_EQ(batches[0].paced, step.paced) << step.name;
        EXPECT_FALSE(batches[0].keyFrame);
    }
    const SenderSecond s = pipeline->takeSecond();
    EXPECT_EQ(s.nackDeduped, 2);
    // Eleven requests less the two repeats. The one for the frame that was never sent is included
    // and is counted as too old as well.
    EXPECT_EQ(s.nacks, 9);
    EXPECT_EQ(s.nackTooOld, 1);
    EXPECT_EQ(s.retransmittedDatagrams, 2 + 2 + 2 + 1 + 2 + 10 + 20 + 16);
}

TEST_F(PipelineTest, HistoryKeeps120FramesAndAPausedPipelineStillRepairs) {
    makePipeline();
    // Sends frames 0 to 120, one more than the history holds, so frame 0 has been pushed out and
    // frame 1 is now the oldest that can be repaired.
    for (int i = 0; i < 121; ++i) sendFrame(10);
    sink->take();
    pipeline->pause();
    pipeline->handleNack(0, {}, 1);
    pipeline->handleNack(1, {}, 1);
    auto batches = sink->take();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(testing::headerOf(batches[0].datagrams[0]).frameSeq, 1u);
    const SenderSecond s = pipeline->takeSecond();
    EXPECT_EQ(s.nackTooOld, 1);
    EXPECT_EQ(s.retransmittedDatagrams, 1);
}

TEST_F(PipelineTest, NackRecordsStayWhileTheyAreYoungerThanASecond) {
    makePipeline();
    sendFrame(10);
    // None of these frames was ever sent, so a request is remembered even when it cannot be
    // answered. Virtual time stands still in the loop, which keeps all 241 records at age zero.
    for (std::uint32_t q = 1000; q < 1241; ++q) pipeline->handleNack(q, {1}, 1);
    // The first of 241 records, all young, was kept: repeating it is a repeat.
    pipeline->handleNack(1000, {1}, 1);
    EXPECT_EQ(pipeline->takeSecond().nackDeduped, 1);
}

TEST_F(PipelineTest, AnIdlePictureIsResentAsAKeyFrameOnceItHasBeenIdleLongEnough) {
    makePipeline();
    sendFrame(10, true);
    advanceMs(200);
    // The picture has been idle for 200 ms, more than the 150 asked for, so it is resent without a
    // further wait. The work is queued and takes effect once the clock runs the queue.
    pipeline->resendLastFrame(150);
    clock->runUntilIdle();
    auto submitted = primary.submitted();
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_TRUE(submitted[1].forceKeyFrame);
    auto logged = lines("resend_last_frame");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["w"], 64);
    EXPECT_EQ(logged[0]["idle_ms"], 200.0);
    EXPECT_EQ(logged[0]["sent"], true);
    // Virtual time does not move while the task runs, hence exactly zero.
    EXPECT_EQ(logged[0]["took_ms"], 0.0);
    // Finishes the resent frame and delivers its key frame, so that none is outstanding in the
    // next part.
    ASSERT_TRUE(primary.emit(10, true));

    // 40 ms after a capture: one retry 115 ms later, which resends only when a key frame is
    // still wanted.
    capture(nextPts++);
    ASSERT_TRUE(primary.emit(10));
    advanceMs(40);
    pipeline->resendLastFrame(150);
    pipeline->resendLastFrame(150);  // a second request while the retry waits adds none
    clock->runUntilIdle();
    advanceMs(115);
    EXPECT_EQ(primary.submitted().size(), 3u) << "nothing outstanding: no resend";

    capture(nextPts++);
    ASSERT_TRUE(primary.emit(10));
    advanceMs(40);
    // With no capture after it, this request is still unmet when the retry comes due, which is
    // what sets this round apart from the one before.
    pipeline->requestKeyframe();
    pipeline->resendLastFrame(150);
    clock->runUntilIdle();
    advanceMs(114);
    EXPECT_EQ(primary.submitted().size(), 4u);
    advanceMs(1);
    ASSERT_EQ(primary.submitted().size(), 5u);
    EXPECT_TRUE(primary.submitted()[4].forceKeyFrame);
    // The first resend and this one. The retry that found no key frame wanted left no log line.
    EXPECT_EQ(lines("resend_last_frame").size(), 2u);
}

TEST_F(PipelineTest, IdleResendNeedsAReceiverACaptureAndAnUnpausedPipeline) {
    makePipeline();
    // A limit of 0 ms rules out the idle time as the reason for doing nothing, here and in the
    // calls below, so each call tests one other condition.
    pipeline->resendLastFrame(0);
    clock->runUntilIdle();
    EXPECT_TRUE(primary.submitted().empty()) << "nothing captured yet";
    capture(1);
    ASSERT_TRUE(primary.emit(10, true));
    sink->receiver = false;
    pipeline->resendLastFrame(0);
    clock->runUntilIdle();
    // The receiver is put back before the hold is set, so that only the hold can stop the last
    // request.
    sink->receiver = true;
    pipeline->setHeld(true);
    pipeline->resendLastFrame(0);
    clock->runUntilIdle();
    EXPECT_EQ(primary.submitted().size(), 1u);
    EXPECT_TRUE(lines("resend_last_frame").empty());
}

TEST_F(PipelineTest, AfterAModeSwitchTheLastCaptureIsResentWhenNoNewFrameCame) {
    makePipeline();
    sendFrame(10, true);
    // The last frame was a key frame and no new one has been asked for, so the resend has no
    // purpose and even twice the limit brings none.
    pipeline->resendAfterModeSwitch(500);
    advanceMs(1000);
    EXPECT_EQ(primary.submitted().size(), 1u) << "no key frame needed";

    pipeline->requestKeyframe();
    const std::uint64_t start = clock->nowNs();
    pipeline->resendAfterModeSwitch(500);
    clock->runUntilIdle();
    // The bound of two seconds ends the loop when no resend comes, so the test fails at the check
    // below instead of hanging.
    while (primary.submitted().size() == 1u && clock->nowNs() - start < 2'000'000'000)
        advanceMs(10);
    ASSERT_EQ(primary.submitted().size(), 2u);
    const std::uint64_t after = clock->nowNs() - start;
    // The resend may not come before the limit of 500 ms. The 50 ms above it leave room for the 10
    // ms steps in which the loop moves the clock.
    EXPECT_GE(after, 500'000'000u);
    EXPECT_LE(after, 550'000'000u);
    EXPECT_TRUE(primary.submitted()[1].forceKeyFrame);
}

TEST_F(PipelineTest, AFrameOfTheNewModeWaitingBeforeTheSwitchEndedIsResentAtOnce) {
    makePipeline();
    sendFrame(10, true);
    // Keeps the 96 by 64 picture without an encoder, so it is still waiting when the switch ends.
    // The resend is tried at once and logged with the new width, but reports that nothing was
    // sent.
    factoryFails = true;
    capture(nextPts++, 96, 64);  // the new mode; no encoder of its size yet
    pipeline->requestKeyframe();
    advanceMs(10);
    pipeline->resendAfterModeSwitch(500);
    clock->runUntilIdle();
    auto logged = lines("resend_last_frame");
    ASSERT_EQ(logged.size(), 1u) << "resent without waiting for the limit";
    EXPECT_EQ(logged[0]["w"], 96);
    EXPECT_EQ(logged[0]["sent"], false);
}

TEST_F(PipelineTest, TakingASecondStartsANewOne) {
    makePipeline();
    sendFrame(10, true);
    // This frame is captured but its encoder never finishes it, hence two captured and one sent.
    capture(5);
    SenderSecond first = pipeline->takeSecond();
    EXPECT_EQ(first.captured, 2);
    EXPECT_EQ(first.sentFrames, 1);
    EXPECT_EQ(first.streams, 1);
    SenderSecond second = pipeline->takeSecond();
    // A default value serves as the reference, so a counter carried over from the first second
    // makes the comparison fail.
    SenderSecond fresh;
    EXPECT_EQ(second, fresh);
}

TEST(SenderSecondFields, StreamMapsBecomeLogObjects) {
    // The first argument is the count of stream 0, which is left out when it is zero and otherwise
    // gets the key "0".
    EXPECT_EQ(SenderSecond::countsByStreamFields(0, {{1, 4}}), JSONValue::object({{"1", 4}}));
    EXPECT_EQ(SenderSecond::countsByStreamFields(7, {{1, 4}}),
              JSONValue::object({{"0", 7}, {"1", 4}}));
    // Values need not be sorted: 3, 1, 2 gives 2. Of an even number the lower middle is taken, 5
    // of 5 and 7, and a stream without values gets no entry.
    EXPECT_EQ(SenderSecond::p50ByStreamFields({3.0, 1.0, 2.0}, {{2, {5.0, 7.0}}, {3, {}}}),
              JSONValue::object({{"0", 2.0}, {"2", 5.0}}));
    EXPECT_EQ(SenderSecond::p50ByStreamFields({}, {}), JSONValue::object({}));
    auto rates = SmoothnessWindow::rates(30, 60, 1000);
    ASSERT_TRUE(rates);
    EXPECT_EQ(*rates, (std::pair<double, double>{30.0, 60.0}));
    // A window of 499 or 1501 ms yields no rates, while one of 500 ms is still accepted.
    EXPECT_FALSE(SmoothnessWindow::rates(30, 60, 499));
    EXPECT_FALSE(SmoothnessWindow::rates(30, 60, 1501));
    EXPECT_TRUE(SmoothnessWindow::rates(30, 60, 500));
}

}  // namespace
}  // namespace duvela
