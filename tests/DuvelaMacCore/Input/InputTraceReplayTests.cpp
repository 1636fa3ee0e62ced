// Timed traces of the phone's input replayed through both injectors in virtual time: each step
// happens at its time after the start, messages carry the time the phone sent them, and the test
// compares what reached the desktop and what the phone was told.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InputRig.h"

namespace duvela {
namespace {
namespace input_trace_replay_tests {

using platform::MouseEvent;
using platform::MouseEventType;
using testing::InputRig;
using testing::kMs;
using Kind = PointerEventMessage::Kind;
using Posted = platform::RecordingInputService::Posted;
using Text = platform::RecordingInputService::Text;

struct Step {
    std::uint64_t atMs;
    std::function<void(InputRig&)> act;
};

class Trace {
  public:
    explicit Trace(InputRig& rig) : rig_(rig), t0Ms_(rig.clock->nowNs() / kMs) {}

    void replay(const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            const std::uint64_t at = (t0Ms_ + step.atMs) * kMs;
            if (at > rig_.clock->nowNs()) rig_.advance(at - rig_.clock->nowNs());
            step.act(rig_);
            rig_.run();
        }
    }

    // The phone's stamp for something sent at `ms` after the start.
    double sent(std::uint64_t ms) const { return static_cast<double>(t0Ms_ + ms); }

    PointerEventMessage tap(double x, std::uint64_t sentMs) const {
        PointerEventMessage m;
        m.kind = Kind::click;
        m.x = x;
        m.y = 0.5;
        m.sentAtMacMs = sent(sentMs);
        return m;
    }
    KeyboardInputMessage text(std::string t, std::uint32_t id, std::uint64_t sentMs) const {
        auto m = KeyboardInputMessage::typing(std::move(t));
        m.id = id;
        m.sentAtMacMs = sent(sentMs);
        return m;
    }

  private:
    InputRig& rig_;
    std::uint64_t t0Ms_;
};

std::vector<double> clickXs(const std::vector<Posted>& posted) {
    std::vector<double> xs;
    for (const auto& p : posted)
        if (const auto* m = std::get_if<MouseEvent>(&p);
            m && m->type == MouseEventType::leftMouseDown)
            xs.push_back(m->point.x);
    return xs;
}

TEST(InputTraceReplayTest, TapAndTextSentDuringAStallAreDroppedAsOneJam) {
    InputRig rig;
    rig.start();
    Trace trace(rig);
    trace.replay({
        {0, [&](InputRig& r) { r.pointer->handle(trace.tap(0.25, 0)); }},
        // The network stalls: the tap and the text typed after it arrive 1.3 s late, together
        // with a text sent later but still before they got through.
        {1400, [&](InputRig& r) { r.pointer->handle(trace.tap(0.5, 100)); }},
        {1400, [&](InputRig& r) { r.keyboard->handle(trace.text("after the tap", 1, 150), 1); }},
        {1420, [&](InputRig& r) { r.keyboard->handle(trace.text("still stuck", 2, 1000), 1); }},
        // Sent after the stall: the jam is over, but the tap before this text never happened.
        {1500, [&](InputRig& r) { r.keyboard->handle(trace.text("lost tap", 3, 1450), 1); }},
        {1600, [&](InputRig& r) { r.pointer->handle(trace.tap(0.75, 1590)); }},
        {1700, [&](InputRig& r) { r.keyboard->handle(trace.text("typed", 4, 1690), 1); }},
        {2000,
         [](InputRig& r) {
             r.pointer->tick();
             r.keyboard->logSummary();
         }},
    });

    EXPECT_EQ(clickXs(rig.service->posted()), (std::vector<double>{1440 + 480, 1440 + 1440}));
    EXPECT_EQ(rig.service->posted().back(), (Posted{Text{u"typed", std::nullopt}}));
    EXPECT_EQ(rig.outcomes(), (std::vector<std::string>{"late", "late", "tapNotDone", "posted"}));
    EXPECT_EQ(rig.pressReports.get(), std::vector<std::string>{"late"});
    ASSERT_EQ(rig.log("keyboard").size(), 1u);
    EXPECT_EQ(rig.log("keyboard")[0].fields, (LogFields{{"text_units", 5},
                                                        {"keys", 0},
                                                        {"posted", 1},
                                                        {"late", 2},
                                                        {"late_same_jam", 1},
                                                        {"tap_not_done", 1}}));
    ASSERT_EQ(rig.log("pointer_late").size(), 1u);
    EXPECT_EQ(rig.log("pointer_late")[0].fields,
              (LogFields{{"dropped", 1}, {"late_releases", 0}, {"max_age_ms", 1300.0}}));
}

TEST(InputTraceReplayTest, ReturnDeferredWhileAsleepIsDoneAfterWake) {
    InputRig rig;
    rig.start();
    Trace trace(rig);
    std::optional<platform::DisplayPoint> cursorWhileAsleep;
    trace.replay({
        {0, [&](InputRig& r) { r.pointer->handle(r.pointerMessage(Kind::move, 0.5, 0.5)); }},
        {100, [&](InputRig& r) { r.pointer->handle(r.pointerMessage(Kind::down, 0.5, 0.5)); }},
        {1000, [](InputRig& r) { r.pointer->setMacAsleep(true); }},
        {1100, [](InputRig& r) { r.pointer->release("receiver_left"); }},
        {4000, [&](InputRig& r) { cursorWhileAsleep = r.service->cursorLocation(); }},
        {5000, [](InputRig& r) { r.pointer->setMacAsleep(false); }},
    });
    // The phone's display still had the cursor while the computer slept.
    EXPECT_EQ(cursorWhileAsleep, (platform::DisplayPoint{1440 + 960, 540}));
    EXPECT_EQ(rig.service->cursorLocation(), (platform::DisplayPoint{200, 300}));
    ASSERT_EQ(rig.log("pointer_released").size(), 1u);
    EXPECT_EQ(rig.log("pointer_released")[0].fields,
              (LogFields{{"why", "receiver_left"}, {"return_deferred", true}}));
    ASSERT_EQ(rig.log("pointer_returned").size(), 1u);
    EXPECT_EQ(rig.log("pointer_returned")[0].fields, (LogFields{{"why", "after_wake"}}));
}

TEST(InputTraceReplayTest, ClickCountCyclesOneTwoThree) {
    InputRig rig;
    rig.start();
    Trace trace(rig);
    std::vector<Step> steps;
    for (std::uint64_t at : {0, 200, 400, 600, 800, 1500})
        steps.push_back({at, [&trace, at](InputRig& r) { r.pointer->handle(trace.tap(0.5, at)); }});
    trace.replay(steps);
    std::vector<std::int64_t> states;
    for (const auto& p : rig.service->posted())
        if (const auto* m = std::get_if<MouseEvent>(&p);
            m && m->type == MouseEventType::leftMouseDown)
            states.push_back(m->clickState);
    EXPECT_EQ(states, (std::vector<std::int64_t>{1, 2, 3, 1, 2, 1}));
}

}  // namespace input_trace_replay_tests
}  // namespace
}  // namespace duvela
