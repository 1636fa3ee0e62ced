/*
 * Feeds hand-made samples to a running DisplayCapturer and checks what it hands to its owner, what
 * its window counters hold and what it logs. A Fixture starts the capturer on virtual time and
 * keeps the stream that start created. Samples then go in on that stream, and the queue is drained
 * after each one, so a test can read results straight away. Time moves only when a test advances
 * it, which makes held times exact to the nanosecond. Taking the window empties it, so a test
 * keeps the result in a local.
 */
#include "CaptureTestRuntime.h"
#include "DuvelaMacCore/Capture/DisplayCapturer.h"
#include "Platform/Capture/PngWriter.h"
#include "Platform/Capture/ScriptedCaptureService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace duvela {
namespace {

using platform::PixelBuffer;
using platform::PixelBufferRef;
namespace PixelFormat = platform::PixelFormat;
using testing::CaptureLogRecorder;
using testing::CaptureTestRuntime;

constexpr std::uint32_t displayID = 9;
constexpr std::uint64_t ms = 1'000'000;
// taggedFrame repeats these numbers as literals in its loops, so the two must change together.
const FrameTag::Placement placement{4, 4, 4};

// A frame of the given format with the tag of `number` painted at `placement`.
PixelBufferRef taggedFrame(std::uint32_t format, std::uint16_t number, int w = 120, int h = 16) {
    auto buffer = std::make_shared<PixelBuffer>(format, w, h, std::vector<std::uint8_t>{});
    const auto& p = buffer->plane(0);
    // Plane 0 holds four bytes per pixel in BGRA and one in the planar format, where it is luma
    // alone.
    const int bpp = format == PixelFormat::bgra ? 4 : 1;
    std::memset(p.data, 0xEB, p.bytesPerRow * static_cast<std::size_t>(p.height));
    if (buffer->isPlanar()) {
        const auto& uv = buffer->plane(1);
        // Chroma at 0x80 is neutral, so the planar picture is grey and the tag lives in luma
        // alone.
        std::memset(uv.data, 0x80, uv.bytesPerRow * static_cast<std::size_t>(uv.height));
    }
    const auto bits = FrameTag::bits(number);
    for (int i = 0; i < FrameTag::blockCount; ++i) {
        // A clear bit keeps the light background and a set bit is painted dark. Block i covers
        // rows 4 to 7 and columns 4 + 4i to 7 + 4i, so block 2 takes columns 12 to 15. The writes
        // are not bounds-checked: the buffer must be wide enough for every block and at least 8
        // rows high.
        if (!bits[static_cast<std::size_t>(i)]) continue;
        for (int y = 4; y < 8; ++y)
            for (int x = 4 + i * 4; x < 8 + i * 4; ++x)
                std::memset(p.data + static_cast<std::size_t>(y) * p.bytesPerRow +
                                static_cast<std::size_t>(x * bpp),
                            0x10, static_cast<std::size_t>(bpp));
    }
    return buffer;
}

// The runtime and the log come before the capturer because its callbacks hold raw pointers to
// them, and members are destroyed in reverse order. For the same reason a Fixture must stay where
// it was built.
struct Fixture {
    CaptureTestRuntime rt;
    CaptureLogRecorder log;
    std::shared_ptr<platform::ScriptedCaptureService> service =
        std::make_shared<platform::ScriptedCaptureService>();
    std::shared_ptr<DisplayCapturer> capturer;
    // The stream of the first start. A restart creates another, so a test that restarts must fetch
    // it again before it delivers.
    std::shared_ptr<platform::ScriptedCaptureStream> stream;
    std::vector<std::uint64_t> handed;  // callback times of the frames the owner received
    std::vector<PixelBufferRef> buffers;

    explicit Fixture(CaptureConfig config) {
        platform::CaptureDisplay d;
        d.displayID = displayID;
        d.width = 120;
        d.height = 16;
        d.frame = {0, 0, 120, 16};
        service->setDisplays({d});
        // With one pixel per point, the 120x16 display is also 120x16 in pixels, the size of the
        // default tagged frame.
        service->setPointPixelScale(1);
        capturer = DisplayCapturer::make(
            config, {service, std::make_shared<platform::AlwaysGrantedCapturePermission>(),
                     rt.runtime(), log.sink()});
        // Set before the start, so that no frame can arrive without a receiver.
        capturer->setOnCompleteFrame(
            [this](const PixelBufferRef& b, auto&, auto, std::uint64_t cb) {
                handed.push_back(cb);
                buffers.push_back(b);
            });
        bool started = false;
        capturer->start([&](auto o) { started = o.has_value(); });
        // The completion writes to a local by reference, so it has to run before the constructor
        // returns.
        rt.runUntilIdle();
        EXPECT_TRUE(started);
        stream = service->lastStream();
    }

    // Delivers one sample now; `displayTime` true stamps it with the current time.
    void sample(std::optional<long long> status, PixelBufferRef image, bool displayTime = true,
                std::optional<std::vector<std::optional<PixelRect>>> dirty = {}) {
        platform::CaptureSample s;
        platform::CaptureFrameInfo info;
        info.status = status;
        // Display time equals callback time here, so the offset between the two is zero.
        if (displayTime) info.displayTicks = rt.nowNs();
        info.dirtyRects = std::move(dirty);
        s.info = info;
        s.image = std::move(image);
        stream->deliver(std::move(s));
        // Runs only what is due now. A flush timer armed by this sample stays pending until the
        // test moves time on.
        rt.runUntilIdle();
    }
    void frame(std::uint16_t tag = 0, bool displayTime = true) {
        sample(0, taggedFrame(PixelFormat::bgra, tag), displayTime);
    }
};

CaptureConfig limited(long long fps) {
    CaptureConfig c(displayID, 60);
    c.maxOutputFps = fps;
    return c;
}

// At 60 fps the smallest gap is about 12.5 ms, so the first frame passes and those at 1 and 2 ms
// are held, the later replacing the earlier. The 50 ms count from the key of the newest frame: 2 +
// 50 = 52 ms. Counting from the replaced frame would flush at 51 ms and fail the check one
// nanosecond before the deadline.
TEST(DisplayCapturerIntake, HeldFrameIsFlushedFiftyMillisecondsAfterItsKey) {
    Fixture f(limited(60));
    const auto t0 = f.rt.nowNs();
    f.frame();
    f.rt.advance(1 * ms);
    f.frame();
    f.rt.advance(1 * ms);
    f.frame();
    ASSERT_EQ(f.handed.size(), 1u);
    f.rt.advanceTo(t0 + 52 * ms - 1);
    EXPECT_EQ(f.handed.size(), 1u);
    f.rt.advance(1);
    ASSERT_EQ(f.handed.size(), 2u);
    EXPECT_EQ(f.handed[1], t0 + 2 * ms) << "the newest held frame goes";
    auto w = f.capturer->takeWindow();
    EXPECT_EQ(w.callbacks, 3);
    // Both held frames count as paced, although one of them is emitted later and so also appears
    // in the emitted count.
    EXPECT_EQ(w.paced, 2);
    EXPECT_EQ(w.superseded, 1);
    EXPECT_EQ(w.emitted, 2);
    EXPECT_EQ(w.emittedLater, 1);
    EXPECT_EQ(w.flushedByTimer, 1);
    ASSERT_EQ(w.heldMs.size(), 1u);
    EXPECT_DOUBLE_EQ(w.heldMs[0], 50.0);
    EXPECT_EQ(w.completeIntervalsMs, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(w.byStatus.at("complete"), 3);
    auto flush = f.log.named("frame_flush");
    ASSERT_EQ(flush.size(), 1u);
    EXPECT_EQ(*flush[0].fields.at("held_ms").asDouble(), 50.0);
    EXPECT_EQ(f.capturer->takeWindow().emitted, 0) << "taking the window empties it";
}

// The idle sample comes 13 ms after the first frame, past the gap of about 12.5 ms. It brings no
// image, but its time is enough to let the held frame go.
TEST(DisplayCapturerIntake, AnIdleCallbackCanReleaseTheHeldFrame) {
    Fixture f(limited(60));
    f.frame();
    f.rt.advance(1 * ms);
    f.frame();
    f.rt.advance(12 * ms);
    f.sample(1, nullptr);
    EXPECT_EQ(f.handed.size(), 2u);
    auto last = f.log.named("frame").back();
    EXPECT_EQ(*last.fields.at("status").asString(), "idle");
    EXPECT_EQ(*last.fields.at("emitted").asInt(), 1);
    EXPECT_EQ(*last.fields.at("has_image").asBool(), false);
    // The timer armed for that frame finds nothing to do.
    f.rt.advance(100 * ms);
    EXPECT_EQ(f.handed.size(), 2u);
    EXPECT_EQ(f.log.count("frame_flush"), 0);
}

// The first frame sets an offset of zero, so the next two get keys at 20 and 25 ms. The key at 20
// ms is past the gap and passes; the one at 25 ms is only 5 ms later and is held.
TEST(DisplayCapturerIntake, WithoutDisplayTimesKeysFollowTheLastOffset) {
    Fixture f(limited(60));
    f.frame(0, true);
    f.rt.advance(20 * ms);
    f.frame(0, false);
    f.rt.advance(5 * ms);
    f.frame(0, false);
    auto w = f.capturer->takeWindow();
    EXPECT_EQ(w.noDisplayTime, 2);
    EXPECT_EQ(w.latenciesMs.size(), 1u);
    EXPECT_EQ(w.emitted, 2);
    EXPECT_EQ(w.paced, 1);
}

TEST(DisplayCapturerIntake, WithoutALimitEveryCompleteFrameGoesAndStatusesAreCounted) {
    Fixture f(CaptureConfig(displayID, 60));
    f.frame();
    f.sample(0, nullptr);
    f.sample(2, nullptr);
    f.sample(7, nullptr);
    f.sample(std::nullopt, nullptr);
    f.sample(0, taggedFrame(PixelFormat::bgra, 0), true,
             std::vector<std::optional<PixelRect>>{PixelRect{0, 0, 60, 16}, std::nullopt});
    EXPECT_EQ(f.handed.size(), 2u);
    auto w = f.capturer->takeWindow();
    // A complete sample without an image still counts here, which is why three are counted but two
    // handed over.
    EXPECT_EQ(w.byStatus.at("complete"), 3);
    EXPECT_EQ(w.byStatus.at("blank"), 1);
    EXPECT_EQ(w.byStatus.at("unknown(7)"), 1);
    EXPECT_EQ(w.byStatus.at("unknown"), 1);
    EXPECT_EQ(w.paced, 0);
    // The null rectangle counts as an entry but adds no area: 60x16 out of 120x16 gives 0.5.
    EXPECT_EQ(w.dirtyRectCounts, std::vector<std::int64_t>{2});
    EXPECT_EQ(w.dirtyAreaFractions, std::vector<double>{0.5});
    EXPECT_EQ(w.sizes, std::set<std::string>{"120x16"});
    EXPECT_EQ(w.tagNew + w.tagDuplicate + w.tagUnreadable, 0) << "no placement, no reading";
    EXPECT_TRUE(f.log.named("frame")[0].fields.at("tag").isNull());
    EXPECT_EQ(f.log.count("capture_color"), 1);
}

// Frames go out at 0 and 2 ms, and the one held at 1 ms is carried over between them because its
// key is newer than the last one handed over. The new pacer starts with full credit, so the frame
// at 2 ms passes even at 30 fps.
TEST(DisplayCapturerIntake, OutputLimitChangesCarryTheHeldFrameOnlyWhenNothingNewerWent) {
    Fixture f(limited(60));
    EXPECT_EQ(f.capturer->outputLimit(), 60);
    f.capturer->setOutputLimit(60);
    EXPECT_EQ(f.log.count("capture_output_limit"), 0);
    f.frame();
    f.rt.advance(1 * ms);
    f.frame();
    f.capturer->setOutputLimit(30);
    f.rt.runUntilIdle();
    auto records = f.log.named("capture_output_limit");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records[0].fields.at("max_fps").asInt(), 30);
    EXPECT_EQ(*records[0].fields.at("carried_pending").asBool(), true);
    ASSERT_EQ(f.handed.size(), 2u);

    // A carried frame older than one already handed over is dropped.
    f.rt.advance(1 * ms);
    f.frame();
    f.rt.advance(1 * ms);
    f.frame();
    ASSERT_EQ(f.handed.size(), 3u);
    // A new frame is already queued when the limit goes: it is handed over before the carried one.
    platform::CaptureSample newer;
    newer.info = platform::CaptureFrameInfo{0, f.rt.nowNs(), std::nullopt};
    newer.image = taggedFrame(PixelFormat::bgra, 0);
    // Delivered directly because sample() would drain the queue and handle the frame under the old
    // limit. It shares its time with the held frame, and an equal key is enough to drop the
    // carried one.
    f.stream->deliver(newer);
    f.capturer->setOutputLimit(0);
    f.rt.runUntilIdle();
    EXPECT_EQ(f.capturer->outputLimit(), std::nullopt);
    EXPECT_EQ(f.log.count("capture_output_limit_carried_dropped"), 1);
    EXPECT_EQ(f.handed.size(), 4u);
    // A negative limit means none, as zero does, so nothing changes and no third record is logged.
    f.capturer->setOutputLimit(-5);
    EXPECT_EQ(f.log.count("capture_output_limit"), 2);
}

TEST(DisplayCapturerIntake, TagsAreReadFromBgraAndLumaPlanes) {
    for (auto format : {PixelFormat::bgra, PixelFormat::yuv420Video}) {
        CaptureConfig config(displayID, 60);
        config.tagPlacement = placement;
        Fixture f(config);
        // Tags 10, 11, 14 and 3 are new and the second 11 is a duplicate. The step from 11 to 14
        // skips 12 and 13, while the step back to 3 adds no skips.
        for (std::uint16_t n : {10, 11, 11, 14, 3}) f.sample(0, taggedFrame(format, n));
        // A width of 20 leaves room for four blocks after the margin, too few for a tag.
        f.sample(0, std::make_shared<PixelBuffer>(format, 20, 20, std::vector<std::uint8_t>{}));
        auto w = f.capturer->takeWindow();
        EXPECT_EQ(w.tagNew, 4) << format;
        EXPECT_EQ(w.tagSkipped, 2) << format;
        EXPECT_EQ(w.tagDuplicate, 1) << format;
        EXPECT_EQ(w.tagUnreadable, 1) << format;
        EXPECT_EQ(*f.log.named("frame")[0].fields.at("tag").asInt(), 10);
    }
}

TEST(DisplayCapturerIntake, OnePngSnapshotAfterTheGivenSeconds) {
    auto path = std::filesystem::temp_directory_path() /
                ("duvela-capture-" + std::to_string(::getpid()) + ".png");
    // A file left by an earlier run with the same process id would break the check that none
    // exists yet.
    std::filesystem::remove(path);
    CaptureConfig config(displayID, 60);
    config.pngAfterSeconds = 2;
    config.pngURL = path.string();
    Fixture f(config);
    f.sample(0, taggedFrame(PixelFormat::yuv420Video, 1));
    EXPECT_FALSE(std::filesystem::exists(path));
    f.rt.advanceSeconds(2);
    f.sample(0, taggedFrame(PixelFormat::yuv420Video, 77));
    f.sample(0, taggedFrame(PixelFormat::yuv420Video, 78));
    bool restarted = false;
    f.capturer->restart([&](auto o) { restarted = o == DisplayCapturer::RestartOutcome::ok; });
    f.rt.runUntilIdle();
    ASSERT_TRUE(restarted);
    f.stream = f.service->lastStream();
    // Longer than the two seconds configured, so a snapshot armed again by the restart would show
    // up as a second record.
    f.rt.advanceSeconds(3);
    f.sample(0, taggedFrame(PixelFormat::yuv420Video, 79));
    auto saved = f.log.named("png_saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(*saved[0].fields.at("w").asInt(), 120);
    auto png = platform::readPNG(path.string());
    ASSERT_TRUE(png) << png.error().text;
    FrameTag::PlaneView view{png->rgba, static_cast<std::size_t>(png->width) * 4, png->width,
                             png->height, 4};
    EXPECT_EQ(FrameTag::read(view, placement), 77);
    std::filesystem::remove(path);

    CaptureConfig bad(displayID, 60);
    // With zero seconds the first frame already triggers the snapshot. Two frames but one error
    // show that a failed write is not tried again.
    bad.pngAfterSeconds = 0;
    bad.pngURL = "/nonexistent-folder/x.png";
    Fixture g(bad);
    g.frame();
    g.frame();
    EXPECT_EQ(g.log.count("png_error"), 1);
    EXPECT_EQ(g.handed.size(), 2u) << "capture goes on";
}

}  // namespace
}  // namespace duvela
