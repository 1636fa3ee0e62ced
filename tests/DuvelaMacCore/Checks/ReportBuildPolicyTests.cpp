/*
 * Covers the rules for building a report that may be closed while the work is running. The
 * decisions are plain functions of flags. runUnlessClosed() asks whether the report is closed,
 * does the work, asks again and only then finishes; BuildRun scripts those answers and records the
 * steps. waitUntil() repeats a test with pauses up to a limit, on a queue whose clock the tests
 * move by hand, so nothing really waits.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Checks/ReportBuildPolicy.h"
#include "Platform/Runtime/ManualQueue.h"

namespace duvela {
namespace {

using namespace ReportBuildPolicy;

TEST(ReportBuildPolicy, DecisionsPutARunningBuildFirst) {
    // The first flag says that a build is running, the second that the report is closed. With both
    // set, the running build decides the answer.
    EXPECT_EQ(decideStart(true, true), Start::alreadyBuilding);
    EXPECT_EQ(decideStart(true, false), Start::alreadyBuilding);
    EXPECT_EQ(decideStart(false, true), Start::closed);
    EXPECT_EQ(decideStart(false, false), Start::start);
    EXPECT_EQ(decideFinish(true), Finish::discard);
    EXPECT_EQ(decideFinish(false), Finish::deliver);
    EXPECT_EQ(decideAfterWait(true), AfterWait::proceed);
    EXPECT_EQ(decideAfterWait(false), AfterWait::stopAndAsk);
}

struct ZipError {
    std::string reason;
    // Needed to compare a whole Failure, which holds either this error or a ClosedError.
    friend bool operator==(const ZipError&, const ZipError&) = default;
};

// One build run with scripted answers of the closed check, recording what ran.
struct BuildRun {
    explicit BuildRun(std::vector<bool> answers, bool fails = false)
        : closedAnswers(std::move(answers)), finishFails(fails) {}

    // Used up in order, one per check. at() throws if there are more checks than answers, so an
    // extra check cannot pass unnoticed.
    std::vector<bool> closedAnswers;
    bool finishFails = false;
    // Both the count of checks and the index of the next answer.
    int checks = 0;
    std::vector<std::string> steps;
    // Stays empty until the final callback runs, which tells "no answer yet" from a failure.
    std::optional<std::expected<std::string, Failure<ZipError>>> result;

    // The callbacks answer at once, so the result is there when this returns. They hold this
    // object's address and must not outlive it.
    void go() {
        runUnlessClosed<int, std::string, ZipError>(
            [this](Answer answer) { answer(closedAnswers.at(static_cast<std::size_t>(checks++))); },
            [this](std::function<void(int)> done) {
                steps.push_back("work");
                // An arbitrary value that has to reach the finish, where it is recorded as "finish
                // 7".
                done(7);
            },
            [this](int value) -> std::expected<std::string, ZipError> {
                steps.push_back("finish " + std::to_string(value));
                if (finishFails) return std::unexpected(ZipError{"disk full"});
                return "report.zip";
            },
            [this](std::expected<std::string, Failure<ZipError>> r) { result = std::move(r); });
    }
};

TEST(ReportBuildPolicy, RunUnlessClosedChecksBeforeTheWorkAndBeforeTheFinish) {
    BuildRun closedAtOnce({true});
    closedAtOnce.go();
    EXPECT_TRUE(closedAtOnce.steps.empty());
    ASSERT_TRUE(closedAtOnce.result && !*closedAtOnce.result);
    EXPECT_TRUE(std::holds_alternative<ClosedError>(closedAtOnce.result->error()));

    // Open at the first check and closed at the second: the work has run, but its value is dropped
    // and no finish is recorded.
    BuildRun closedDuringWork({false, true});
    closedDuringWork.go();
    EXPECT_EQ(closedDuringWork.steps, std::vector<std::string>{"work"});
    ASSERT_TRUE(closedDuringWork.result && !*closedDuringWork.result);
    EXPECT_EQ(closedDuringWork.result->error(), Failure<ZipError>(ClosedError{}));

    // Both checks pass, so the error comes from the finish itself and arrives unchanged.
    BuildRun failing({false, false}, true);
    failing.go();
    EXPECT_EQ(failing.checks, 2);
    ASSERT_TRUE(failing.result && !*failing.result);
    EXPECT_EQ(failing.result->error(), Failure<ZipError>(ZipError{"disk full"}));

    BuildRun built({false, false});
    built.go();
    EXPECT_EQ(built.steps, (std::vector<std::string>{"work", "finish 7"}));
    EXPECT_EQ(built.checks, 2);
    ASSERT_TRUE(built.result && *built.result);
    EXPECT_EQ(**built.result, "report.zip");
}

class WaitUntilTest : public ::testing::Test {
  protected:
    platform::ManualMainQueue main;
    int tests = 0;
    std::optional<bool> result;

    // Starts a wait with pauses of 100 ms. The condition is given the time since this call, read
    // from the manual clock.
    void wait(std::uint64_t limitNs, std::function<bool(std::uint64_t elapsedNs)> holds) {
        const std::uint64_t start = main.nowNs();
        waitUntil(
            main, limitNs, 100'000'000,
            [this, start, holds](Answer answer) {
                ++tests;
                answer(holds(main.nowNs() - start));
            },
            [this](bool held) { result = held; });
    }
};

TEST_F(WaitUntilTest, AConditionThatHoldsAnswersWithoutAPause) {
    wait(60'000'000'000, [](std::uint64_t) { return true; });
    main.runUntilIdle();
    EXPECT_EQ(result, true);
    EXPECT_EQ(tests, 1);
    // No timer may be left behind once the answer is given.
    EXPECT_EQ(main.clock()->nextDeadline(), std::nullopt);
}

// The limit is looked at after a test, so even a limit of zero allows one.
TEST_F(WaitUntilTest, AZeroLimitGivesUpAfterOneTest) {
    wait(0, [](std::uint64_t) { return false; });
    main.runUntilIdle();
    EXPECT_EQ(result, false);
    EXPECT_EQ(tests, 1);
}

TEST_F(WaitUntilTest, PausesUntilTheConditionHolds) {
    wait(60'000'000'000, [](std::uint64_t elapsed) { return elapsed >= 350'000'000; });
    main.advance(1'000'000'000);
    EXPECT_EQ(result, true);
    EXPECT_EQ(tests, 5);  // at 0, 0.1, 0.2, 0.3 and 0.4 s: four pauses
}

TEST_F(WaitUntilTest, TestsOnceMoreAfterTheLastPauseBeforeGivingUp) {
    wait(250'000'000, [](std::uint64_t) { return false; });
    main.advance(200'000'000);
    // Tests at 0, 0.1 and 0.2 s have failed, but 0.2 s is still within the limit of 0.25 s, so
    // another pause has begun and there is no answer yet.
    EXPECT_EQ(result, std::nullopt);
    main.advance(1'000'000'000);
    EXPECT_EQ(result, false);
    EXPECT_EQ(tests, 4);  // at 0, 0.1, 0.2 and 0.3 s, the last one past the limit
}

}  // namespace
}  // namespace duvela
