// The linger countdown alone, on a manual main queue and a continuous clock the test can move on
// by itself, as the machine's sleep moves it: how long it runs, what holds it, and what ends it.
#include "DuvelaMacCore/Engine/LingerController.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/ManualQueue.h"

namespace duvela {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

class RecordingHost final : public LingerController::Host {
  public:
    using Date = LingerController::Date;

    Date now() const override { return date; }
    const PauseReasons::Set& pausedReasons() const override { return paused; }
    void linger(std::optional<Date> deadline) override {
        lingeringNow = true;
        deadlines.push_back(deadline);
    }
    bool lingering() const override { return lingeringNow; }
    std::optional<std::string> device() const override { return "phone-1"; }
    void countdownEnded(const std::optional<std::string>& device) override {
        ended.push_back(device);
    }

    Date date = Date(std::chrono::seconds(1'800'000'000));
    PauseReasons::Set paused;
    bool lingeringNow = false;
    std::vector<std::optional<Date>> deadlines;
    std::vector<std::optional<std::string>> ended;
};

class LingerControllerTest : public ::testing::Test {
  protected:
    // Moves the main queue's clock on; the continuous clock follows it.
    void advance(std::uint64_t ns) { main->advance(ns); }
    // Time the machine spends asleep: only the continuous clock counts it.
    void sleepFor(std::uint64_t ns) { asleepNs += ns; }
    void setPaused(std::string_view reason, bool on) {
        if (on)
            host.paused.insert(std::string(reason));
        else
            host.paused.erase(std::string(reason));
        lingers.pauseReasonsChanged(false, true);
    }
    LingerController::Date secondsFromNow(int seconds) const {
        return host.date + std::chrono::seconds(seconds);
    }

    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::uint64_t asleepNs = 0;
    std::shared_ptr<ContinuousWaits> waits =
        ContinuousWaits::make(main, [this] { return main->nowNs() + asleepNs; });
    RecordingHost host;
    LingerController lingers{nullptr, waits, host, 30};
};

TEST_F(LingerControllerTest, TheCountdownRunsTheFullTimeCountingTimeAsleep) {
    lingers.startLinger();
    ASSERT_EQ(host.deadlines,
              (std::vector<std::optional<LingerController::Date>>{secondsFromNow(30)}));
    EXPECT_TRUE(lingers.countdownRunning());
    // A new linger time leaves a running countdown's end as it was.
    lingers.setSeconds(600);
    advance(25 * second);
    EXPECT_TRUE(host.ended.empty());
    sleepFor(5 * second);
    advance(second);
    ASSERT_EQ(host.ended, (std::vector<std::optional<std::string>>{"phone-1"}));
    EXPECT_FALSE(lingers.countdownRunning());
    advance(60 * second);
    EXPECT_EQ(host.ended.size(), 1u);
}

TEST_F(LingerControllerTest, ASleepHoldsTheCountdownAndTheWakeStartsItAgainInFull) {
    lingers.startLinger();
    advance(20 * second);
    setPaused(PauseReasons::screensSleep, true);
    EXPECT_FALSE(lingers.countdownRunning());
    EXPECT_EQ(host.deadlines.back(), std::nullopt);
    advance(120 * second);
    EXPECT_TRUE(host.ended.empty());
    // A reason that does not hold the countdown changes nothing.
    setPaused(PauseReasons::macUser, true);
    EXPECT_FALSE(lingers.countdownRunning());

    setPaused(PauseReasons::screensSleep, false);
    EXPECT_EQ(host.deadlines.back(), secondsFromNow(30));
    advance(29 * second);
    EXPECT_TRUE(host.ended.empty());
    advance(second);
    EXPECT_EQ(host.ended.size(), 1u);

    // Starting while held lingers without a deadline and runs no countdown.
    setPaused(PauseReasons::systemSleep, true);
    lingers.startLinger();
    EXPECT_EQ(host.deadlines.back(), std::nullopt);
    EXPECT_FALSE(lingers.countdownRunning());
}

TEST_F(LingerControllerTest, ACancelledOrOutdatedCountdownEndsNothing) {
    lingers.startLinger();
    lingers.cancel();
    advance(60 * second);
    EXPECT_TRUE(host.ended.empty());

    // The engine stopped lingering some other way before the end.
    lingers.startLinger();
    host.lingeringNow = false;
    advance(60 * second);
    EXPECT_TRUE(host.ended.empty());

    // A restart replaces the running countdown: one end, at the later time.
    host.lingeringNow = true;
    lingers.startLinger();
    advance(10 * second);
    lingers.startLinger();
    advance(29 * second);
    EXPECT_TRUE(host.ended.empty());
    advance(second);
    EXPECT_EQ(host.ended.size(), 1u);
}

TEST(ContinuousWaitsTest, WorkWithoutAnOwnerGoesWithTheWaits) {
    auto main = std::make_shared<platform::ManualMainQueue>();
    auto waits = ContinuousWaits::make(main, [main] { return main->nowNs(); });
    int ran = 0;
    waits->after(0, nullptr, [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    waits->after(2, nullptr, [&] { ++ran; });
    main->advance(2 * second);
    EXPECT_EQ(ran, 2);
    waits->after(2, nullptr, [&] { ++ran; });
    waits.reset();
    main->advance(10 * second);
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace duvela
