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
#include "tests/DuvelaMacCore/Transport/TailResends.h"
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
        testing::startXServer(std::get<0>(GetParam()), server);
        if (IsSkipped()) return;
        testing::openXDisplay(*server, x);
        if (HasFatalFailure()) return;
        testing::addSmallVirtualDisplay(*x, "Duvela video test", facts);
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
    // A frame that waited for the encoder may still go out after the capture stopped; the newest
    // frame's two tail resends follow it within about 650 ms.
    const auto tails = testing::waitForTailResends([&] { return rig.sink->handovers(); });
    ASSERT_TRUE(tails) << "the newest frame was resent at the tail twice";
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

    // The last frame came again 150 ms and 650 ms after it was first sent; repairs of fragments
    // lost before the loss stopped may come between and are no tail resend.
    // Timers here run on the wall clock, which a loaded machine holds up but never brings
    // forward: only the earliest times are checked (the schedule itself is checked in virtual
    // time by PipelineTest.TheTailOfTheLastFrameOfAStreamGoesOut150And650MillisecondsAfterIt).
    EXPECT_EQ(tails->seq, decoded.back().seq);
    EXPECT_GE(tails->firstMs, 150.0);
    EXPECT_GE(tails->secondMs - tails->firstMs, 500.0);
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
