// The video path from the screen to a phone-like sink: a picture drawn on the virtual display
// under an embedded X server, captured, encoded and sent by the sender pipeline, then lost in
// part, repaired with NACKs, reassembled and decoded.
#include <gtest/gtest.h>

#include <future>
#include <tuple>

#include "DuvelaMacCore/Capture/DisplayCapturer.h"
#include "Platform/Capture/LinuxCaptureService.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Display/LinuxX11Display.h"
#include "tests/DuvelaMacCore/Transport/PatternPainter.h"
#include "tests/DuvelaMacCore/Transport/RealPipeline.h"
#include "tests/support/XServerFixture.h"

namespace duvela {
namespace {

using testing::XKind;

std::shared_ptr<platform::CaptureService> captureService(const std::string& displayName) {
    platform::LinuxCaptureOptions options;
    options.displayName = displayName;
    auto service = platform::makeLinuxCaptureService(options);
    EXPECT_TRUE(service) << service.error().description;
    return service ? *service : nullptr;
}

class SenderPipelineX : public ::testing::TestWithParam<std::tuple<XKind, VideoCodec>> {
  protected:
    void SetUp() override {
        auto started = platform::EmbeddedXServer::start({.kind = std::get<0>(GetParam())});
        if (!started) GTEST_SKIP() << started.error();
        server = std::move(*started);
        auto opened = platform::LinuxX11Display::open(server->displayName());
        ASSERT_TRUE(opened) << platform::LinuxX11Display::description(opened.error());
        x = *opened;
        auto id = x->createVirtualDisplay({.name = "Duvela video test",
                                           .maxPixelsWide = 640,
                                           .maxPixelsHigh = 640,
                                           .widthMillimeters = 150,
                                           .heightMillimeters = 85,
                                           .vendor = 31354,
                                           .product = 257,
                                           .serial = 1,
                                           .terminated = {}});
        ASSERT_TRUE(id);
        ASSERT_TRUE(x->applyVirtualDisplaySettings(*id, false, {{640, 360, 60.0}}));
        auto f = x->facts(*id);
        ASSERT_TRUE(f);
        facts = *f;
    }

    void TearDown() override {
        captureQueue.reset();
        globalQueue.reset();
        x.reset();
        server.reset();
    }

    std::shared_ptr<DisplayCapturer> makeCapturer(CaptureConfig config) {
        DisplayCapturer::Dependencies deps;
        deps.service = captureService(server->displayName());
        deps.permission = std::make_shared<platform::AlwaysGrantedCapturePermission>();
        deps.runtime = CaptureRuntime::on(captureQueue, globalQueue);
        return DisplayCapturer::make(std::move(config), std::move(deps));
    }

    static bool start(DisplayCapturer& capturer) {
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        capturer.start([promise](CaptureOutcome<void> o) { promise->set_value(o.has_value()); });
        return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
               future.get();
    }
    static void stop(DisplayCapturer& capturer) {
        auto promise = std::make_shared<std::promise<void>>();
        auto future = promise->get_future();
        capturer.stop([promise] { promise->set_value(); });
        future.wait_for(std::chrono::seconds(10));
    }

    std::unique_ptr<platform::EmbeddedXServer> server;
    std::shared_ptr<platform::LinuxX11Display> x;
    platform::DisplayFacts facts;
    std::shared_ptr<platform::AsioSerialQueue> captureQueue =
        platform::AsioSerialQueue::create("duvela.capture");
    std::shared_ptr<platform::AsioSerialQueue> globalQueue =
        platform::AsioSerialQueue::create("global");
};

// Groups arrival times into bursts separated by more than 50 ms; the first time of each.
std::vector<std::uint64_t> bursts(std::vector<std::uint64_t> times) {
    std::sort(times.begin(), times.end());
    std::vector<std::uint64_t> starts;
    for (std::size_t i = 0; i < times.size(); ++i)
        if (i == 0 || times[i] - times[i - 1] > 50'000'000) starts.push_back(times[i]);
    return starts;
}

TEST_P(SenderPipelineX, CapturedFramesArriveWholeThroughLossAndDecodeCloseToTheScreen) {
    const VideoCodec codec = std::get<1>(GetParam());
    testing::RealPipeline rig(codec, 640, 360, 4'000'000, 0.05);
    CaptureConfig config(facts.id, 30);
    config.logEachFrame = false;
    auto capturer = makeCapturer(config);
    capturer->setOnCompleteFrame(
        [&rig](const platform::PixelBufferRef& pb, const platform::MediaTime& pts,
               std::optional<std::uint64_t>, std::uint64_t) { rig.intake(pb, pts); });
    const auto pixels = facts.pixelBounds;
    testing::PatternPainter painter(server->displayName(), static_cast<int>(pixels.x),
                                    static_cast<int>(pixels.y), static_cast<int>(pixels.width),
                                    static_cast<int>(pixels.height), 30);
    ASSERT_TRUE(start(*capturer));
    ASSERT_TRUE(rig.waitForDecoded(45, std::chrono::seconds(30)));
    // No loss from here on, so that the tail resends of the last frame can be seen whole.
    rig.sink->setLoss(0);
    painter.stop();
    stop(*capturer);
    // A frame that waited for the encoder may still go out after the capture stopped; the tail
    // resends of the last frame follow within 650 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    const auto sent = static_cast<std::size_t>(rig.pipeline->takeSecond().sentFrames);
    rig.sink->settle();
    EXPECT_FALSE(painter.failed());

    auto decoded = rig.sink->decoded();
    std::string seen;
    for (const auto& d : decoded) seen += std::to_string(d.seq) + " ";
    ASSERT_EQ(decoded.size(), sent) << "every frame arrives; reassembled: " << seen << " nacks "
                                    << rig.sink->nacks() << " lost " << rig.sink->lost();
    EXPECT_EQ(rig.sink->lost(), 0);
    EXPECT_GT(rig.sink->dropped(), 0);
    EXPECT_GT(rig.sink->nacks(), 0);
    EXPECT_TRUE(decoded[0].keyframe);
    EXPECT_TRUE(decoded[0].parameterSets);
    auto [worst, pictures] = rig.worstPSNR();
    EXPECT_EQ(pictures, decoded.size()) << "every frame decodes";
    EXPECT_GT(worst, 35.0);

    // The last frame came again 150 ms and 650 ms after it was first sent.
    const std::uint32_t last = decoded.back().seq;
    std::vector<std::uint64_t> times;
    for (const auto& a : rig.sink->arrivals())
        if (a.seq == last) times.push_back(a.atNs);
    auto starts = bursts(times);
    std::string offsets;
    for (auto t : starts) offsets += std::to_string((t - starts[0]) / 1'000'000) + " ";
    ASSERT_EQ(starts.size(), 3u) << "bursts at " << offsets;
    const double firstMs = static_cast<double>(starts[1] - starts[0]) / 1e6;
    const double secondMs = static_cast<double>(starts[2] - starts[0]) / 1e6;
    EXPECT_GE(firstMs, 140.0);
    EXPECT_LT(firstMs, 400.0);
    EXPECT_GE(secondMs, 640.0);
    EXPECT_LT(secondMs, 900.0);
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, SenderPipelineX,
                         ::testing::Combine(::testing::ValuesIn(testing::installedXKinds()),
                                            ::testing::Values(VideoCodec::hevc, VideoCodec::h264)),
                         [](const auto& info) {
                             return testing::xKindTestName({std::get<0>(info.param), info.index}) +
                                    std::string(rawValue(std::get<1>(info.param)));
                         });

}  // namespace
}  // namespace duvela
