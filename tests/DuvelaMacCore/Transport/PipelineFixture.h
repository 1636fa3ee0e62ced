// A sender pipeline in virtual time: manual work, extras and release queues on one manual clock
// installed as the host clock, encoders on scripted sessions that answer when the test says so,
// and a frame sink that records every batch.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaProtocol/PacketHeader.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Transport/ScriptedCompressionSession.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::testing {

// Keeps each batch until take() collects it. The mutex allows sending and collecting from
// different threads.
class RecordingSink final : public FrameSink {
  public:
    struct Batch {
        std::vector<Bytes> datagrams;
        bool paced = false;
        bool keyFrame = false;
        bool repair = false;
    };

    bool hasReceiver() const override { return receiver.load(); }
    void sendDatagrams(DatagramBatch batch) override {
        std::lock_guard lock(mutex_);
        // The datagrams are copied out of the batch, so the record does not depend on what later
        // happens to the sender's list.
        batches_.push_back({*batch.datagrams, batch.paced, batch.keyFrame, batch.repair});
    }
    // Hands over the record and leaves it empty, so each call returns the batches since the
    // previous one. Call it and ignore the result to discard earlier traffic before the step under
    // test.
    std::vector<Batch> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(batches_, {});
    }

    // Clear it to make hasReceiver() report that nobody is listening; sendDatagrams records either
    // way.
    std::atomic<bool> receiver{true};

  private:
    std::mutex mutex_;
    std::vector<Batch> batches_;
};

inline PacketHeader headerOf(const Bytes& datagram) {
    auto header = PacketHeader::decodeHeader(datagram);
    EXPECT_TRUE(header);
    // EXPECT does not end the test, so a default header is returned rather than dereferencing an
    // empty optional.
    return header ? *header : PacketHeader{};
}

// Both members are shared pointers, so a copy drives the same encoder and session state as the one
// it was copied from.
struct ScriptedEncoder {
    std::shared_ptr<VideoEncoder> encoder;
    std::shared_ptr<ScriptedCompressionSession::State> state;

    // Answers the oldest waiting frame with an encoded sample of `bytes` bytes.
    bool emit(std::size_t bytes, bool key = false,
              std::vector<Bytes> sets = {{0x40, 1}, {0x42, 1}}) {
        // The filler bytes only give the sample its size. The parameter sets go into key samples
        // and are ignored for delta ones.
        Bytes data(bytes, 0xAB);
        return key ? state->answer(0, 1, scriptedKeySample(std::move(data), std::move(sets)))
                   : state->answer(0, 1, scriptedDeltaSample(std::move(data)));
    }
    // Answers with the given status and no sample, as a failed encode.
    bool fail(std::int32_t status) { return state->answer(status, 1, std::nullopt); }
    std::size_t waiting() const { return state->waiting(); }
    std::vector<ScriptedCompressionSession::Submission> submitted() const {
        std::lock_guard lock(state->mutex);
        return state->submitted;
    }
};

// A test calls makePipeline() itself, because SetUp makes just the logger. Codec, baseRate,
// datagramSize and maxInFlight must be set before that call to affect the primary and the
// pipeline; sessionID, factoryFails and factoryRate are looked up at each callback and can change
// later.
class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger = *RunLogger::create(temp.path(), "duvela-mac", false, std::nullopt);
    }
    // Drops the fixture's hold on the pipeline first, then runs what is still queued on the manual
    // clock while the members that the callbacks reach through this still exist.
    void TearDown() override {
        pipeline.reset();
        clock->runUntilIdle();
    }

    ScriptedEncoder scripted(std::int64_t w, std::int64_t h, std::int64_t bitRate) {
        auto state = std::make_shared<ScriptedCompressionSession::State>();
        auto made = VideoEncoder::make(EncoderConfig(codec, w, h, 60, bitRate), logger, false,
                                       false, state->factory(state));
        EXPECT_TRUE(made);
        return {*made, state};
    }

    void makePipeline(bool withFactory = true, std::int64_t w = 64, std::int64_t h = 48) {
        primary = scripted(w, h, baseRate);
        SenderPipeline::Dependencies d;
        d.server = sink;
        d.logger = logger;
        d.datagramSize = datagramSize;
        d.maxInFlight = maxInFlight;
        d.sessionIDProvider = [this] { return sessionID.load(); };
        if (withFactory) {
            d.makeEncoder = [this](std::int64_t w, std::int64_t h)
                -> std::expected<std::shared_ptr<VideoEncoder>, EncoderError> {
                // Lets a test refuse a new encoder while the pipeline already runs on its primary.
                if (factoryFails) return std::unexpected(EncoderError::createFailed(-12908));
                // A factoryRate of 0 means the base rate; another value makes the later encoders
                // differ from the primary in bit rate.
                auto e = scripted(w, h, factoryRate ? factoryRate : baseRate);
                // Kept in order of creation so that the test can answer frames submitted to these
                // encoders, as it does with primary.
                made.push_back(e);
                return e.encoder;
            };
        }
        d.workQueue = work;
        d.extrasQueue = extrasQueue;
        d.releaseQueue = release;
        pipeline = SenderPipeline::make(primary.encoder, d);
    }

    platform::PixelBufferRef picture(int w = 64, int h = 48) {
        // The buffer carries a size and format but no pixel data; the scripted samples are made by
        // the test and not from the picture.
        return std::make_shared<platform::PixelBuffer>(platform::PixelFormat::yuv420Video, w, h,
                                                       std::vector<std::uint8_t>{});
    }
    // A captured frame with the given presentation time in milliseconds.
    void capture(long long ptsMs, int w = 64, int h = 48,
                 std::optional<std::uint64_t> captureNs = std::nullopt) {
        // A time scale of 1000 makes ptsMs milliseconds. Capture time defaults to the virtual now;
        // pass captureNs to make it differ from the intake time, which stays at now.
        pipeline->intake(picture(w, h), platform::MediaTime{ptsMs, 1000, 1, 0},
                         captureNs ? captureNs : std::optional<std::uint64_t>(clock->nowNs()),
                         clock->nowNs());
    }
    // Sends one frame through the primary: capture and answer.
    void sendFrame(std::size_t bytes, bool key = false) {
        // Each call uses the next millisecond as its presentation time, but the clock itself does
        // not move. Direct calls to capture() do not advance nextPts, so mixing both can repeat a
        // time.
        capture(nextPts++);
        // Answers the primary, so it fails if the frame went to an encoder from the factory. The
        // assertion leaves just this helper; the calling test goes on.
        ASSERT_TRUE(primary.emit(bytes, key));
    }
    std::vector<nlohmann::json> lines(std::string_view event) { return logLines(*logger, event); }
    void advanceMs(std::uint64_t ms) { clock->advance(ms * 1'000'000); }

    // Declared ahead of its users: clockScope and the queues are built from it in declaration
    // order, and the scope ends before this reference is released.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClockSource clockScope{*clock};
    std::shared_ptr<platform::ManualQueue> work =
        std::make_shared<platform::ManualQueue>(clock, "duvela.sender.work");
    std::shared_ptr<platform::ManualQueue> extrasQueue =
        std::make_shared<platform::ManualQueue>(clock, "duvela.sender.extras");
    std::shared_ptr<platform::ManualQueue> release =
        std::make_shared<platform::ManualQueue>(clock, "utility");
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    TemporaryDirectory temp;
    std::shared_ptr<RunLogger> logger;

    VideoCodec codec = VideoCodec::hevc;
    std::int64_t baseRate = 8'000'000;
    std::int64_t factoryRate = 0;
    std::int64_t datagramSize = 1200;
    std::int64_t maxInFlight = 2;
    std::atomic<std::uint32_t> sessionID{77};
    bool factoryFails = false;
    std::vector<ScriptedEncoder> made;
    ScriptedEncoder primary;
    std::shared_ptr<SenderPipeline> pipeline;
    long long nextPts = 1;
};

}  // namespace duvela::testing
