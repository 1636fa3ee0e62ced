/*
 * Drives the problem mark on a hand-advanced main queue, with its outside effects replaced by
 * lambdas that record into locals. Two marks are made five seconds apart, and the phone
 * confirmations are held back so that they can be delivered late. The checks show that the newer
 * mark owns the displayed code, its time limit and the sent flag.
 */
#include "Duvela/Support/ProblemMark.h"

#include <gtest/gtest.h>

#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

TEST(ProblemMark, ANewerMarkReplacesTheCodeAndAnOlderConfirmationIsIgnored) {
    testing::TemporaryDirectory root;
    auto logger = *RunLogger::create(root.path(), "duvela-mac", false, std::nullopt);
    auto main = std::make_shared<platform::ManualMainQueue>();
    std::vector<std::string> codes = {"AB23", "XY45"};
    // Holds the completions in call order, so pending[0] belongs to AB23 and pending[1] to XY45.
    std::vector<std::function<void(bool)>> pending;
    std::vector<std::string> announced;
    std::optional<std::string> shown;
    bool sent = false;
    ProblemMark::Services services;
    services.main = main;
    services.logger = logger;
    services.newCode = [&] {
        // Two codes serve two marks; a third call would read from an empty vector.
        auto code = codes.front();
        codes.erase(codes.begin());
        return code;
    };
    services.phaseName = [] { return std::string("streaming"); };
    services.sendToPhone = [&](const std::string&, std::function<void(bool)> done) {
        pending.push_back(std::move(done));
    };
    services.announce = [&](const std::string& text) { announced.push_back(text); };
    services.setShown = [&](std::optional<std::string> code) { shown = std::move(code); };
    services.setSentToPhone = [&](bool value) { sent = value; };
    auto mark = ProblemMark::make(std::move(services));

    mark->markProblem();
    EXPECT_EQ(shown, "AB23");
    main->advance(5 * second);
    mark->markProblem();
    EXPECT_EQ(shown, "XY45");
    pending[0](true);  // the first mark's late confirmation
    EXPECT_FALSE(sent);
    main->advance(7 * second);
    EXPECT_EQ(shown, "XY45");  // 8 s from the second mark, not the first
    pending[1](true);
    EXPECT_TRUE(sent);
    // The clock reaches 13 s, 8 s after the second mark at 5 s: the code goes, but the sent flag
    // outlives it.
    main->advance(1 * second);
    EXPECT_FALSE(shown);
    EXPECT_TRUE(sent);

    EXPECT_EQ(announced.back(), "問題の時刻を記録しました。照合番号 XY45");
    const auto lines = testing::logLines(*logger, "problem_mark");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["code"], "XY45");
    EXPECT_EQ(lines[1]["phase"], "streaming");
}

}  // namespace
}  // namespace duvela
