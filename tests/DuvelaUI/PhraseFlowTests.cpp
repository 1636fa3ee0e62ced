#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaProtocol/UnicodeText.h"
#include "DuvelaUI/Core/PhraseFlow.h"
#include "DuvelaUI/Core/PhraseText.h"

namespace duvela {
namespace {

// A text view that gives every character 10 px on one 20 px line, and wraps when narrowed.
struct FakeTextViews {
    std::vector<std::string> phrases;
    std::vector<std::optional<double>> proposals;

    PhraseSize operator()(std::size_t index, std::optional<double> width) {
        proposals.push_back(width);
        const double ideal = 10.0 * static_cast<double>(unicode::characterCount(phrases[index]));
        if (!width || *width >= ideal) return {ideal, 20};
        const double perLine = std::max(10.0, std::floor(*width / 10) * 10);
        return {std::min(perLine, ideal), 20 * std::ceil(ideal / perLine)};
    }
};

// A child of a given ideal width that cannot narrow.
PhraseMeasure widths(std::vector<double> w, double height = 20) {
    return [w, height](std::size_t index, std::optional<double>) {
        return PhraseSize{w[index], height};
    };
}

std::vector<std::vector<std::size_t>> rowIndices(const std::vector<PhraseFlow::Row>& rows) {
    std::vector<std::vector<std::size_t>> result;
    for (const auto& row : rows) {
        result.emplace_back();
        for (const auto& item : row.items) result.back().push_back(item.index);
    }
    return result;
}

using Rows = std::vector<std::vector<std::size_t>>;

TEST(PhraseFlow, RowsBreakBetweenPhrasesWithHalfAPixelOfTolerance) {
    struct Case {
        const char* name;
        std::vector<double> widths;
        std::optional<double> available;
        Rows expected;
    };
    const Case cases[] = {
        {"overshoot by 0.4 stays", {60, 40.4}, 100, {{0, 1}}},
        {"overshoot by 0.5 stays", {60, 40.5}, 100, {{0, 1}}},
        {"overshoot by 0.6 wraps", {60, 40.6}, 100, {{0}, {1}}},
        {"exact fit", {50, 50, 50}, 100, {{0, 1}, {2}}},
        {"unlimited width is one row", {500, 500, 500}, std::nullopt, {{0, 1, 2}}},
        {"no children, no rows", {}, 100, {}},
        {"a wide first item keeps its row", {30, 150, 30}, 100, {{0}, {1}, {2}}},
    };
    for (const Case& c : cases) {
        const auto rows = PhraseFlow::rows(c.widths.size(), c.available, widths(c.widths));
        EXPECT_EQ(rowIndices(rows), c.expected) << c.name;
    }
}

TEST(PhraseFlow, AnOverWidePhraseIsMeasuredAgainAtTheAvailableWidth) {
    FakeTextViews views{{"あいうえおかきくけこさしすせそ", "たち"}, {}};
    const auto rows = PhraseFlow::rows(
        2, 100.0, [&](std::size_t i, std::optional<double> w) { return views(i, w); });
    ASSERT_EQ(rowIndices(rows), (Rows{{0}, {1}}));
    // 150 px of text wraps into two lines of 100 px.
    EXPECT_EQ(rows[0].items[0], (PhraseFlow::Item{0, 100, 40}));
    EXPECT_EQ(rows[1].items[0], (PhraseFlow::Item{1, 20, 20}));
    // The ideal size first, the narrowed one only for the wide phrase.
    EXPECT_EQ(views.proposals,
              (std::vector<std::optional<double>>{std::nullopt, 100.0, std::nullopt}));
}

// A long name wraps inside its phrase to lines narrower than the space; what follows it is read
// after its last line, so it goes below, never beside its first line.
TEST(PhraseFlow, APhraseThatWrapsInsideItselfEndsItsRow) {
    const auto measure = [](std::size_t index, std::optional<double> width) {
        if (index == 1) return width ? PhraseSize{70, 40} : PhraseSize{150, 20};
        // The phrase after it would fit beside its first line.
        return PhraseSize{index == 0 ? 20.0 : 10.0, 20};
    };
    struct Case {
        const char* name;
        std::size_t count;
        std::optional<double> available;
        Rows expected;
    };
    const Case cases[] = {
        {"a short phrase before it keeps its row", 3, 100.0, {{0, 1}, {2}}},
        {"unlimited width: nothing wraps", 3, std::nullopt, {{0, 1, 2}}},
        {"as the last phrase", 2, 100.0, {{0, 1}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rowIndices(PhraseFlow::rows(c.count, c.available, measure)), c.expected)
            << c.name;
    const PhraseFlow flow{5, false};
    EXPECT_EQ(flow.size(3, 100.0, measure), (PhraseSize{90, 65}));
}

TEST(PhraseFlow, SizeSumsRowHeightsWithSpacingAndNeverExceedsTheProposal) {
    const PhraseFlow flow{5, false};
    EXPECT_EQ(flow.size(2, 60.0,
                        [](std::size_t i, std::optional<double>) {
                            return PhraseSize{50, i == 0 ? 17.0 : 20.0};
                        }),
              (PhraseSize{50, 42}));
    EXPECT_EQ(flow.size(3, std::nullopt, widths({30, 40, 50})), (PhraseSize{120, 20}));
    // A row overshooting within the tolerance reports the proposed width.
    EXPECT_EQ(flow.size(2, 100.0, widths({60, 40.5})), (PhraseSize{100, 20}));
    EXPECT_EQ(flow.size(0, 100.0, widths({})), (PhraseSize{0, 0}));
}

TEST(PhraseFlow, PlacementCentresEachRowOnItsOwn) {
    const std::vector<double> w = {60, 30, 40};
    const PhraseFlow leading{5, false};
    EXPECT_EQ(leading.place(3, 10, 20, 100, widths(w)),
              (std::vector<PhraseFlow::Placement>{
                  {0, 10, 20, 60, 20}, {1, 70, 20, 30, 20}, {2, 10, 45, 40, 20}}));
    const PhraseFlow centred{5, true};
    EXPECT_EQ(centred.place(3, 10, 20, 100, widths(w)),
              (std::vector<PhraseFlow::Placement>{
                  {0, 15, 20, 60, 20}, {1, 75, 20, 30, 20}, {2, 40, 45, 40, 20}}));
    // A row wider than its bounds sticks out on both sides.
    EXPECT_EQ(centred.place(1, 0, 0, 100, widths({140})),
              (std::vector<PhraseFlow::Placement>{{0, -20, 0, 140, 20}}));
}

TEST(PhraseFlow, AJoiningSpaceCountsInThePhraseWidth) {
    FakeTextViews views{PhraseText::phrasesOfLine("Mac|の|画面"), {}};
    const PhraseFlow centred{5, true};
    const auto placed = centred.place(
        3, 0, 0, 100, [&](std::size_t i, std::optional<double> w) { return views(i, w); });
    // "Mac " is 40 wide: the row of 70 sits at 15, not at 20.
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[0].width, 40);
    EXPECT_EQ(placed[0].x, 15);
}

TEST(PhraseTextLayout, LinesStackWithTheirSpacingAndEmptyLinesStillAddAGap) {
    const std::vector<std::string> text = PhraseText::lines("あい|うえ\n\nMac|の|画面");
    std::vector<FakeTextViews> views;
    PhraseTextLayout layout;
    layout.lineSpacing = 5;
    for (const auto& line : text) {
        views.push_back({PhraseText::phrasesOfLine(line), {}});
        layout.phraseCounts.push_back(views.back().phrases.size());
    }
    const auto measure = [&](std::size_t line, std::size_t i, std::optional<double> w) {
        return views[line](i, w);
    };
    EXPECT_EQ(layout.size(std::nullopt, measure), (PhraseSize{70, 20 + 5 + 0 + 5 + 20}));
    // At 30 px the first line takes two rows; "Mac " wraps inside itself (40 px on two lines).
    EXPECT_EQ(layout.size(30.0, measure), (PhraseSize{30, 45 + 5 + 0 + 5 + 65}));
    const auto placed = layout.place(30, measure);
    ASSERT_EQ(placed.size(), 5u);
    EXPECT_EQ(placed[1].y, 25);
    EXPECT_EQ(placed[2].y, 55);
    EXPECT_EQ(placed[2].height, 40);
    EXPECT_EQ(placed[3].y, 100);
    EXPECT_EQ(placed[4].x, 10);
}

TEST(PhraseTextLayout, CentredLinesSitInTheMiddleOfTheBox) {
    PhraseTextLayout layout{{1, 1}, 5, true};
    const auto measure = [](std::size_t line, std::size_t, std::optional<double>) {
        return PhraseSize{line == 0 ? 80.0 : 40.0, 20};
    };
    const auto placed = layout.place(200, measure);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].x, 60);
    EXPECT_EQ(placed[1].x, 80);
    PhraseTextLayout leading{{1, 1}, 5, false};
    EXPECT_EQ(leading.place(200, measure)[1].x, 0);
}

}  // namespace
}  // namespace duvela
