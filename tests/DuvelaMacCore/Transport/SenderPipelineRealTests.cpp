// The pipeline with real encoders at small sizes, on the program's queues, into a phone-like sink
// that loses datagrams, repairs with NACKs and decodes.
#include <gtest/gtest.h>

#include <sched.h>

#include <set>

#include "tests/DuvelaMacCore/Transport/RealPipeline.h"

namespace duvela {
namespace {

using testing::RealPipeline;

class RealPipelineTest : public ::testing::TestWithParam<VideoCodec> {};

platform::MediaTime at(int frame, int fps = 30) {
    return {static_cast<long long>(frame) * 1'000'000 / fps, 1'000'000, 1, 0};
}

TEST_P(RealPipelineTest, ThreeStreamsCarryTheirIndexAndEachDecodesOnItsOwn) {
    // Each extra stream starts with a sixth of the rate (the split follows the frames later).
    RealPipeline rig(GetParam(), 320, 240, 16'000'000, 0.0, 1);
    rig.pipeline->setDesiredStreams(3);
    // The first frame starts the making of the extra encoders.
    rig.intake(testing::testPicture(320, 240, 0), at(0));
    ASSERT_TRUE(rig.waitForDecoded(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rig.pipeline->extras().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(rig.pipeline->extras().size(), 2u);
    // Bursts of three frames: one for each encoder, each holding one frame at most.
    int frame = 1;
    for (int burst = 0; burst < 8; ++burst) {
        std::vector<platform::PixelBufferRef> pictures;
        for (int i = 0; i < 3; ++i) pictures.push_back(testing::testPicture(320, 240, frame + i));
        for (auto& picture : pictures) {
            rig.intake(picture, at(frame));
            ++frame;
        }
        rig.pipeline->currentEncoder()->completeFrames();
        for (const auto& e : rig.pipeline->extras()) e.encoder->completeFrames();
    }
    rig.sink->settle();
    const SenderSecond second = rig.pipeline->takeSecond();
    EXPECT_EQ(second.sentFrames, frame);
    std::set<int> streams;
    std::map<int, std::size_t> firstOfStream;
    auto decoded = rig.sink->decoded();
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        streams.insert(decoded[i].stream);
        if (!firstOfStream.contains(decoded[i].stream)) firstOfStream[decoded[i].stream] = i;
        EXPECT_TRUE(decoded[i].picture) << "frame " << decoded[i].seq << " of stream "
                                        << decoded[i].stream << " did not decode";
    }
    EXPECT_EQ(streams, (std::set<int>{0, 1, 2}));
    for (auto [stream, index] : firstOfStream) {
        EXPECT_TRUE(decoded[index].keyframe) << "stream " << stream << " starts with a key frame";
        EXPECT_TRUE(decoded[index].parameterSets) << stream;
    }
    auto [worst, pictures] = rig.worstPSNR();
    EXPECT_EQ(pictures, decoded.size());
    EXPECT_GT(worst, 35.0);
}

// Pins the calling thread, and so every thread it starts, to one CPU while it lives: a machine
// that lends the program one CPU.
class OneCPU {
  public:
    OneCPU() {
        pinned_ = sched_getaffinity(0, sizeof previous_, &previous_) == 0;
        if (!pinned_) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        const int cpu = sched_getcpu();
        CPU_SET(cpu >= 0 ? cpu : 0, &one);
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCPU() {
        if (pinned_) sched_setaffinity(0, sizeof previous_, &previous_);
    }
    OneCPU(const OneCPU&) = delete;
    OneCPU& operator=(const OneCPU&) = delete;

  private:
    cpu_set_t previous_{};
    bool pinned_ = false;
};

// Encoders size their threads from the CPUs they may use; a rate change reaches the next frames
// however many that is.
TEST_P(RealPipelineTest, ABitRateChangeReachesTheNextFrames) {
    constexpr std::int64_t base = 2'000'000;
    OneCPU oneCPU;
    RealPipeline rig(GetParam(), 320, 240, base, 0.0, 2);
    // Frames are fed as fast as the encoder takes them, 30 per second of media time; rates are
    // measured over media time.
    auto run = [&](int from, int count) {
        for (int f = from; f < from + count; ++f) {
            rig.intake(testing::testPicture(320, 240, f, 24), at(f));
            ASSERT_TRUE(rig.waitForDecoded(static_cast<std::size_t>(f) + 1)) << f;
        }
    };
    auto rateOver = [&](int from, int to) {
        std::size_t bytes = 0;
        for (const auto& d : rig.sink->decoded())
            if (static_cast<int>(d.seq) >= from && static_cast<int>(d.seq) < to)
                bytes += d.payloadBytes;
        return static_cast<double>(bytes) * 8.0 / (static_cast<double>(to - from) / 30.0);
    };
    run(0, 60);
    rig.pipeline->setNetworkScale(0.5);
    // The change is applied on the work queue; the next frames follow it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rig.pipeline->currentEncoder()->writtenBitRate() != base / 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(rig.pipeline->currentEncoder()->writtenBitRate(), base / 2);
    run(60, 60);
    const double before = rateOver(15, 60);
    const double after = rateOver(60, 120);
    EXPECT_NEAR(before, base, base * 0.2);
    EXPECT_NEAR(after, base / 2, base / 2 * 0.2);
}

TEST_P(RealPipelineTest, LostDatagramsAreRepairedByNacks) {
    RealPipeline rig(GetParam(), 320, 240, 3'000'000, 0.05, 2);
    // A loaded machine encodes fewer of the offered frames and so sends fewer datagrams: frames
    // go on until the sink has lost a few (bounded), so that there is something to repair.
    constexpr int minimumFrames = 60;
    constexpr int maximumFrames = 600;
    for (int f = 0; f < maximumFrames; ++f) {
        if (f >= minimumFrames && rig.sink->dropped() >= 3) break;
        rig.intake(testing::testPicture(320, 240, f), at(f));
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    rig.pipeline->currentEncoder()->completeFrames();
    const SenderSecond s = rig.pipeline->takeSecond();
    ASSERT_TRUE(rig.waitForDecoded(static_cast<std::size_t>(s.sentFrames)));
    rig.sink->settle();
    // A frame still on its way to the socket when the first second was taken counts in the next.
    const SenderSecond late = rig.pipeline->takeSecond();
    const auto sent = static_cast<std::size_t>(s.sentFrames + late.sentFrames);
    ASSERT_TRUE(rig.waitForDecoded(sent));
    rig.sink->settle();
    EXPECT_GT(rig.sink->dropped(), 0);
    EXPECT_GT(rig.sink->nacks(), 0);
    EXPECT_EQ(rig.sink->lost(), 0);
    auto [worst, pictures] = rig.worstPSNR();
    EXPECT_EQ(pictures, sent);
    EXPECT_GT(worst, 35.0);
    EXPECT_GT(s.retransmittedDatagrams + late.retransmittedDatagrams +
                  rig.pipeline->takeSecond().retransmittedDatagrams,
              0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealPipelineTest,
                         ::testing::Values(VideoCodec::hevc, VideoCodec::h264),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

}  // namespace
}  // namespace duvela
