/*
 * Covers the small parts that screen capture rests on: configuration defaults, the texts and names
 * for errors and states, and a wait with a time limit. The first tests compare plain values. The
 * wait tests move the time of a CaptureTestRuntime by hand, so they can stop just before and
 * exactly at the limit without really waiting.
 */
#include "CaptureTestRuntime.h"
#include "DuvelaMacCore/Capture/BoundedWait.h"
#include "DuvelaMacCore/Capture/CaptureConfig.h"
#include "DuvelaMacCore/Capture/CaptureWindow.h"
#include "DuvelaMacCore/Capture/DisplayCapturer.h"

#include <gtest/gtest.h>

namespace duvela {
namespace {

using testing::CaptureTestRuntime;

TEST(CaptureConfig, DefaultsAndPixelFormatNames) {
    CaptureConfig c(7, 60);
    EXPECT_EQ(c.displayID, 7u);
    EXPECT_EQ(c.fps, 60);
    EXPECT_TRUE(c.showsCursor);
    EXPECT_EQ(c.pixelFormat, 0x34323076u);
    EXPECT_TRUE(c.logEachFrame);
    EXPECT_FALSE(c.intervalFps || c.tagPlacement || c.pixelWidth || c.pixelHeight || c.queueDepth ||
                 c.colorSpaceName || c.maxOutputFps || c.pngAfterSeconds || c.pngURL);
    // The first three names are the code's four bytes read as characters, highest first. The last
    // code has no name of its own and is printed as a decimal number.
    const std::pair<std::uint32_t, const char*> names[] = {{0x34323066, "420f"},
                                                           {0x34323076, "420v"},
                                                           {0x42475241, "BGRA"},
                                                           {0x79343136, "2033463606"}};
    for (auto [code, name] : names) {
        c.pixelFormat = code;
        EXPECT_EQ(c.pixelFormatName(), name);
    }
}

TEST(CaptureError, DescriptionsAndSeconds) {
    EXPECT_EQ(CaptureError::displayNotFound(3, 10).description(),
              "SCShareableContent にディスプレイ 3 が 10.0 秒待っても現れない");
    EXPECT_EQ(CaptureError::startFailed("x").description(), "取り込み開始に失敗: x");
    EXPECT_EQ(CaptureError::noPermission().description(), "画面収録の許可がない");
    EXPECT_EQ(formatSeconds(0.5), "0.5");
    EXPECT_EQ(formatSeconds(3), "3.0");
    EXPECT_EQ(formatSeconds(2.25), "2.25");
    // The service error's raw text is used alone, without its domain or code.
    EXPECT_EQ(CaptureFailure(platform::CaptureServiceError{"d", 4, "raw"}).description(), "raw");
}

TEST(CaptureNames, FrameStatusAndRawValues) {
    EXPECT_EQ(frameStatusName(0), "complete");
    EXPECT_EQ(frameStatusName(1), "idle");
    EXPECT_EQ(frameStatusName(5), "stopped");
    EXPECT_EQ(frameStatusName(7), "unknown(7)");
    // A status without a name keeps its number in the text, while a missing status has none to
    // show.
    EXPECT_EQ(frameStatusName(-1), "unknown(-1)");
    EXPECT_EQ(frameStatusName(std::nullopt), "unknown");
    using M = DisplayCapturer::ReconfigureMethod;
    for (M m : {M::updateConfig, M::updateFilter, M::restart})
        EXPECT_EQ(DisplayCapturer::reconfigureMethod(DisplayCapturer::rawValue(m)), m);
    // Parsing accepts only the exact raw value, so another spelling gives no method.
    EXPECT_FALSE(DisplayCapturer::reconfigureMethod("update_config"));
    using R = DisplayCapturer::RestartOutcome;
    for (R r : {R::ok, R::skipped, R::failed})
        EXPECT_EQ(DisplayCapturer::restartOutcome(DisplayCapturer::rawValue(r)), r);
    EXPECT_FALSE(DisplayCapturer::restartOutcome("OK"));
    DisplayCapturer::ReconfigureResult result{false, 1.5, 10, 20, std::nullopt};
    // Keys come out in alphabetical order, and a missing error is written as null, not left out.
    EXPECT_EQ(JSONValue(result.logFields()).jsonText(),
              R"({"error":null,"h":20,"ms":1.5,"ok":false,"w":10})");
}

// Counts the calls as well as keeping the outcomes, so a wait that reported twice would show. The
// callbacks hold a pointer to the probe, so it must outlive the wait.
struct WaitProbe {
    int resumed = 0;
    int late = 0;
    std::optional<CaptureOutcome<int>> outcome;
    std::optional<CaptureOutcome<int>> lateOutcome;

    // Starts a 3 s bounded wait that reports here; the result completes the wait.
    std::function<void(CaptureOutcome<int>)> waitForStop(CaptureTestRuntime& rt) {
        std::function<void(CaptureOutcome<int>)> complete;
        // The start callback stores into a local by reference, so it has to run before
        // withTimeoutValue returns. Otherwise the function returned below would be empty.
        withTimeoutValue<int>(
            rt.runtime().afterGlobal, 3.0, "stopCapture", [&](auto c) { complete = c; },
            [this](CaptureOutcome<int> o) {
                ++resumed;
                outcome = o;
            },
            [this](CaptureOutcome<int> o) {
                ++late;
                lateOutcome = o;
            });
        return complete;
    }
};

TEST(BoundedWait, CompletionBeforeTimeOutWins) {
    CaptureTestRuntime rt;
    WaitProbe probe;
    auto complete = probe.waitForStop(rt);
    rt.advanceSeconds(1);
    complete(42);
    // The time is now 6 s, past the 3 s limit, and the timeout must find the wait already
    // finished.
    rt.advanceSeconds(5);
    EXPECT_EQ(probe.resumed, 1);
    ASSERT_TRUE(probe.outcome && *probe.outcome);
    // One star opens the optional and the other the outcome inside it.
    EXPECT_EQ(**probe.outcome, 42);
    EXPECT_EQ(probe.late, 0);
}

TEST(BoundedWait, TimeOutFailsAndALateCompletionGoesToTheLateHandler) {
    CaptureTestRuntime rt;
    WaitProbe probe;
    auto complete = probe.waitForStop(rt);
    // One nanosecond short of 3 s, nothing may have been reported yet. The next nanosecond brings
    // the timeout.
    rt.advance(2'999'999'999);
    EXPECT_EQ(probe.resumed, 0);
    rt.advance(1);
    ASSERT_EQ(probe.resumed, 1);
    ASSERT_FALSE(*probe.outcome);
    EXPECT_EQ(probe.outcome->error().description(),
              "取り込み開始に失敗: stopCapture が 3.0 秒以内に完了しない");
    // The late result is an error itself, but it goes only to the late handler. The waiter has
    // already resumed and must not resume twice.
    complete(std::unexpected(CaptureFailure(platform::CaptureServiceError{"d", 1, "late error"})));
    EXPECT_EQ(probe.resumed, 1);
    EXPECT_EQ(probe.late, 1);
}

}  // namespace
}  // namespace duvela
