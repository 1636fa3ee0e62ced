#include "DuvelaMacCore/Input/InputJam.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Input/InputJamBox.h"
#include "Platform/Runtime/ManualQueue.h"

namespace duvela {
namespace {
namespace input_jam_tests {

using Verdict = InputJam::Verdict;
using Kind = PointerEventMessage::Kind;

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSecond = 1'000 * kMs;
constexpr std::uint32_t kSession = 7;

PointerEventMessage pointer(Kind kind, std::optional<double> sentAtMacMs,
                            std::optional<double> clockErrorMs = std::nullopt) {
    PointerEventMessage m;
    m.kind = kind;
    m.x = m.y = 0.5;
    m.sentAtMacMs = sentAtMacMs;
    m.clockErrorMs = clockErrorMs;
    return m;
}

TEST(InputJamTest, StaleArrivalOpensAJamThatSwallowsWhatWasSentBeforeIt) {
    // One trace for both sides: the keyboard's verdict and the pointer's behave alike.
    for (bool keyboard : {true, false}) {
        InputJam jam;
        auto verdict = [&](double sentMs, std::uint64_t nowNs) {
            if (keyboard) return jam.late.verdict(sentMs, std::nullopt, nowNs, kSession);
            return jam.pointerVerdict(pointer(Kind::click, sentMs), nowNs);
        };
        const std::uint64_t arrival = 20 * kSecond;  // 20,000 ms
        EXPECT_EQ(verdict(20'000 - 1'300, arrival), Verdict::late);
        EXPECT_EQ(jam.late.lateArrivalMs, 20'000.0);
        // Fresh on arrival, but sent before the stale one came in: part of the same jam.
        EXPECT_EQ(verdict(20'000 - 100, arrival + 50 * kMs), Verdict::sameJam);
        EXPECT_EQ(jam.late.lateArrivalMs, 20'000.0);
        // The first message sent after the stale arrival closes the jam.
        EXPECT_EQ(verdict(20'001, arrival + 60 * kMs), Verdict::onTime);
        EXPECT_FALSE(jam.late.lateArrivalMs);
        EXPECT_EQ(verdict(19'950, arrival + 70 * kMs), Verdict::onTime);
        // No stamp: never stale, and it neither opens nor closes a jam.
        EXPECT_EQ(verdict(19'000 - 2'000, arrival + 80 * kMs), Verdict::late);
        EXPECT_EQ(keyboard ? jam.late.verdict(std::nullopt, std::nullopt, arrival, kSession)
                           : jam.pointerVerdict(pointer(Kind::click, std::nullopt), arrival),
                  Verdict::onTime);
        EXPECT_TRUE(jam.late.lateArrivalMs);
    }
}

TEST(InputJamTest, ClockErrorWidensTheJamByAtMost250Ms) {
    struct Case {
        std::optional<double> error;
        double allowance;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (auto [error, allowance] :
         {Case{400.0, 250}, Case{100.0, 100}, Case{0.0, 0}, Case{-5.0, 0}, Case{inf, 0},
          Case{std::numeric_limits<double>::quiet_NaN(), 0}, Case{std::nullopt, 0}}) {
        EXPECT_EQ(KeyboardDecider::LateRun::allowanceMs(error), allowance);
        InputJam jam;
        jam.late.lateArrivalMs = 10'000;
        const std::uint64_t now = 10'100 * kMs;
        // Sent just inside the widened window: same jam; just outside it: the jam closes.
        EXPECT_EQ(jam.late.verdict(10'000 + allowance - 0.5, error, now, kSession),
                  Verdict::sameJam);
        EXPECT_EQ(jam.late.verdict(10'000 + allowance, error, now, kSession), Verdict::onTime);
    }
}

TEST(InputJamTest, KeyboardJamBelongsToItsSession) {
    InputJam jam;
    EXPECT_EQ(jam.late.verdict(1'000, std::nullopt, 5 * kSecond, kSession), Verdict::late);
    // The first message of the next session is tested against a cleared record.
    EXPECT_EQ(jam.late.verdict(4'900, std::nullopt, 5'100 * kMs, kSession + 1), Verdict::onTime);
    EXPECT_EQ(jam.late.session, kSession + 1);
    EXPECT_FALSE(jam.late.lateArrivalMs);
}

TEST(InputJamTest, ReleasesInsideAJamStayOnTime) {
    InputJam jam;
    jam.late.lateArrivalMs = 10'000;
    auto scrollEnd = pointer(Kind::scroll, 9'900);
    scrollEnd.phase = PointerEventMessage::Phase::ended;
    for (const auto& release : {pointer(Kind::up, 9'900), scrollEnd}) {
        EXPECT_EQ(jam.pointerVerdict(release, 10'050 * kMs), Verdict::onTime);
        EXPECT_TRUE(jam.inLateWindow(release));
        EXPECT_TRUE(jam.late.lateArrivalMs);  // the jam stays open
    }
    EXPECT_EQ(jam.pointerVerdict(pointer(Kind::drag, 9'900), 10'050 * kMs), Verdict::sameJam);
    EXPECT_FALSE(jam.inLateWindow(pointer(Kind::drag, 9'900)));
    EXPECT_FALSE(jam.inLateWindow(pointer(Kind::up, 10'001)));
}

TEST(InputJamTest, DroppedPressRefusesTheTextsAfterIt) {
    struct Case {
        const char* name;
        bool expiresByTime;
        double ageSeconds;
        bool notified;
        bool refuses;
    };
    const std::vector<Case> cases = {
        {"fresh", true, 2, false, true},
        {"10 s old", true, 10, true, true},
        {"older, already told", true, 10.5, true, false},
        {"older, never told", true, 10.5, false, true},
        {"older, told, no expiry", false, 30, true, true},
    };
    for (const auto& c : cases) {
        InputJam jam;
        jam.reset(c.expiresByTime);
        const std::uint64_t received = 100 * kSecond;
        const auto seq = jam.handPress();
        jam.recordPress(seq, "late", received);
        if (c.notified) jam.markNotified(seq);
        const auto now = received + static_cast<std::uint64_t>(c.ageSeconds * 1e9);
        EXPECT_EQ(jam.droppedPress(seq, now).has_value(), c.refuses) << c.name;
    }

    InputJam jam;
    EXPECT_FALSE(jam.droppedPress(0, 0));  // a text handed before any press
    jam.recordPress(jam.handPress(), std::nullopt, kSecond);
    EXPECT_FALSE(jam.droppedPress(1, kSecond));  // posted
    EXPECT_EQ(jam.droppedPress(1, 0), std::nullopt);
    jam.recordPress(jam.handPress(), "limited", 5 * kSecond);
    EXPECT_EQ(jam.droppedPress(2, kSecond), "limited");  // a reading from before it arrived
}

TEST(InputJamTest, KeepsTheNewest16Decisions) {
    InputJam jam;
    for (int i = 0; i < 17; ++i) jam.recordPress(jam.handPress(), "late", kSecond);
    ASSERT_EQ(jam.recent.size(), 16u);
    EXPECT_EQ(jam.recent.front().seq, 2u);
    EXPECT_EQ(jam.pressesDecided, 17u);
    EXPECT_FALSE(jam.droppedPress(1, kSecond));
    EXPECT_EQ(jam.droppedPress(2, kSecond), "late");

    // A press dropped at intake is recorded before the presses queued ahead of it are decided;
    // those do not push it out.
    InputJam burst;
    for (int i = 0; i < 21; ++i) burst.handPress();
    burst.recordPress(21, "limited", kSecond);
    for (std::uint64_t seq = 1; seq <= 20; ++seq) burst.recordPress(seq, std::nullopt, kSecond);
    EXPECT_EQ(burst.recent.size(), 16u);
    EXPECT_EQ(burst.droppedPress(21, kSecond), "limited");

    jam.textDone(jam.handText());
    jam.reset(false);
    EXPECT_EQ(jam, [] {
        InputJam fresh;
        fresh.dropExpiresByTime = false;
        return fresh;
    }());
}

class InputJamBoxTest : public ::testing::Test {
  protected:
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualQueue> queue =
        std::make_shared<platform::ManualQueue>(clock, "test.duvela.keyboard");
    InputJamBox box;
    std::vector<std::pair<bool, std::uint64_t>> resumed;  // (reached, virtual time)

    InputJamBox::Resume record() {
        return [this](bool reached) { resumed.emplace_back(reached, clock->nowNs()); };
    }
};

TEST_F(InputJamBoxTest, WaitResumesWhenTheOtherSideGetsThere) {
    const auto start = clock->nowNs();
    box.waitForPresses(0, 1.0, queue, record());
    ASSERT_EQ(resumed.size(), 1u);  // sequence 0: at once
    EXPECT_TRUE(resumed[0].first);

    const auto seq = box.withJam([](InputJam& j) { return j.handPress(); });
    box.waitForPresses(seq, 1.0, queue, record());
    clock->advance(300 * kMs);
    EXPECT_EQ(resumed.size(), 1u);
    box.withJam([&](InputJam& j) { j.recordPress(seq, std::nullopt, clock->nowNs()); });
    clock->runUntilIdle();
    ASSERT_EQ(resumed.size(), 2u);
    EXPECT_EQ(resumed[1], std::make_pair(true, start + 300 * kMs));
    // The time-out that was armed for it finds the wait already answered.
    clock->advance(2 * kSecond);
    EXPECT_EQ(resumed.size(), 2u);
}

TEST_F(InputJamBoxTest, WaitGivesUpAfterItsTimeOut) {
    const auto start = clock->nowNs();
    const auto seq = box.withJam([](InputJam& j) { return j.handText(); });
    box.waitForTexts(seq, 1.0, queue, record());
    clock->advance(999 * kMs);
    EXPECT_TRUE(resumed.empty());
    clock->advance(1 * kMs);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0], std::make_pair(false, start + kSecond));
    // Reaching the counter afterwards resumes nothing a second time.
    box.withJam([&](InputJam& j) { j.textDone(seq); });
    clock->runUntilIdle();
    EXPECT_EQ(resumed.size(), 1u);
    // A counter already there: answered before the call returns.
    box.waitForTexts(seq, -1.0, queue, record());
    EXPECT_EQ(resumed.size(), 2u);
}

}  // namespace input_jam_tests
}  // namespace
}  // namespace duvela
