/*
 * Checks how log lines become the figures and problem marks of a report. Lines are fed one after
 * another into a shared Values, where a preparation event clears the figures but keeps the marks,
 * and the text functions turn the result into sentences. Further cases cover the reading of files
 * by age with a line limit, the extraction and creation of codes, and the line splitter and object
 * parser.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Checks/ReportLogDigest.h"
#include "DuvelaMacCore/Checks/ReportLogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;
using namespace ReportLogDigest;

// The sentence for a Values without figures and without a current rate, shared by the tests for
// empty input and for the reset at a preparation.
const std::string noRecords =
    "iPhone へ送る上限 毎秒 記録なし 枚、送る量の倍率 変えていない（1.00）、圧縮の相手 最大 "
    "記録なし（報告に入れたログの output_fps / network_rate / send_second）";

// The lines share one Values and their order matters: a later line can raise a figure or, as a
// preparation, clear the earlier ones.
Values digestOf(const std::vector<std::string>& lines) {
    Values values;
    for (const auto& line : lines) digestText(line, values);
    return values;
}

// The modification time is set by hand because digest orders files by it; files written in quick
// succession could otherwise tie. A failed assertion leaves only this helper, not the calling
// test.
void writeFile(const fs::path& path, const std::string& bytes, std::int64_t mtimeSeconds) {
    std::ofstream(path, std::ios::binary) << bytes;
    const timespec times[2] = {{mtimeSeconds, 0}, {mtimeSeconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ReportLogDigest, NothingToDigestGivesTheNoRecordTexts) {
    testing::TemporaryDirectory temp;
    writeFile(temp.path() / "a.jsonl", "{\"event\":\"app_launch\"}\nnot json\n", 100);
    // Two inputs must read alike: no files, and a file with nothing of use beside a path that does
    // not exist.
    for (const auto& files :
         {std::vector<fs::path>{},
          std::vector<fs::path>{temp.path() / "a.jsonl", temp.path() / "gone"}}) {
        const Values values = digest(files);
        EXPECT_EQ(values, Values{});
        EXPECT_EQ(rateText(values, std::nullopt), noRecords);
        EXPECT_EQ(marksText(values), "  なし");
    }
}

TEST(ReportLogDigest, FiguresSincePreparationAndMarksAcrossIt) {
    // The mark precedes the preparation and survives it. The rates 59.5 and 60.4 both round to 60,
    // and 1.4 streams round to 1, so 2 stays the maximum. The scale given as a string is ignored;
    // otherwise the minimum would be 0.1 instead of 0.5.
    const Values values = digestOf({
        R"({"event":"output_fps","fps":-3})",
        R"({"event":"problem_mark","code":"AB12","t":"T1"})",
        R"({"event":"engine_phase","phase":"preparing"})",
        R"({"event":"output_fps","fps":59.5})",
        R"({"event":"output_fps","fps":60.4})",
        R"({"event":"network_rate","scale":0.8})",
        R"({"event":"network_rate","scale":0.5})",
        R"({"event":"network_rate","scale":0.9})",
        R"({"event":"network_rate","scale":"0.1"})",
        R"({"event":"send_second","streams":2})",
        R"({"event":"send_second","streams":1.4})",
        R"({"event":"engine_phase","phase":"streaming"})",
    });
    EXPECT_EQ(values.outputFpsMax, 60);
    EXPECT_EQ(values.scaleLast, 0.9);
    EXPECT_EQ(values.scaleMin, 0.5);
    EXPECT_EQ(values.streamsMax, 2);
    ASSERT_EQ(values.marks.size(), 1u);
    EXPECT_EQ(rateText(values, 30),
              "iPhone へ送る上限 毎秒 今 30・この接続の最大 60 枚、送る量の倍率 最後 0.90・"
              "この接続の最小 0.50、圧縮の相手 最大 2（報告に入れたログの output_fps / "
              "network_rate / send_second）");

    // Works on a copy so that the marks before and after the reset can be compared.
    Values afterPreparing = values;
    digestText(R"({"event":"engine_phase","phase":"preparing"})", afterPreparing);
    EXPECT_EQ(afterPreparing.marks, values.marks);
    EXPECT_EQ(rateText(afterPreparing, std::nullopt), noRecords);

    // A negative rate still counts as a record but is raised to 0.
    EXPECT_EQ(digestOf({R"({"event":"output_fps","fps":-3})"}).outputFpsMax, 0);
}

TEST(ReportLogDigest, NumbersThatAreNotFiniteOrDoNotFitAreIgnored) {
    // 1e400 is beyond a double, 9223372036854775808 is one more than the largest 64-bit signed
    // integer, and -1e300 is far below the smallest. Such lines must leave the earlier 30 and 0.7
    // untouched and must not create a stream figure.
    const Values values = digestOf({
        R"({"event":"output_fps","fps":30})",
        R"({"event":"output_fps","fps":1e400})",
        R"({"event":"output_fps","fps":9223372036854775808})",
        R"({"event":"output_fps","fps":-1e300})",
        R"({"event":"send_second","streams":18446744073709551615})",
        R"({"event":"network_rate","scale":0.7})",
        R"({"event":"network_rate","scale":-1e400})",
        R"({"event":"network_rate","scale":null})",
    });
    EXPECT_EQ(values.outputFpsMax, 30);
    EXPECT_EQ(values.streamsMax, std::nullopt);
    EXPECT_EQ(values.scaleLast, 0.7);
    EXPECT_EQ(values.scaleMin, 0.7);
    // The largest value that fits must come through exactly. A detour through double would round
    // it up to 2^63, which no longer fits.
    const Values largest = digestOf({R"({"event":"output_fps","fps":9223372036854775807})"});
    EXPECT_EQ(largest.outputFpsMax, INT64_MAX);
}

TEST(ReportLogDigest, OnlyProblemMarksWithACodeBecomeMarks) {
    const Values values = digestOf({
        R"({"event":"remote_event","name":"problem_mark","detail":"x code=Q7RT-later","t":"T1"})",
        R"({"event":"remote_event","name":"other","detail":"code=ZZZZ","t":"T2"})",
        R"({"event":"remote_event","name":"problem_mark","detail":7,"t":"T3"})",
        R"({"event":"problem_mark","code":"9K bad","t":"T4"})",
        R"({"event":"problem_mark","code":"","t":"T5"})",
        R"({"event":"problem_mark","code":"ABCD"})",
        R"({"event":"problem_mark","t":"T7"})",
        R"({"event":"problem_mark","code":"W\u00e9XY","t":"T8"})",
    });
    // T2 has another event name, T3 a detail that is not text, T5 an empty code and T7 none, so
    // they give no mark. A code ends at the first character that is not an ASCII letter or digit,
    // as in 9K and W, and a missing time reads as a dash. The flag is true for the Mac's own
    // problem_mark events and false for remote ones.
    const std::vector<Mark> expected{
        {"T1", "Q7RT", false}, {"T4", "9K", true}, {"-", "ABCD", true}, {"T8", "W", true}};
    EXPECT_EQ(values.marks, expected);
}

TEST(ReportLogDigest, MarkCodeTakesAsciiAlphanumericsAfterTheFirstMarker) {
    // A code holds at most eight characters, and the marker is case sensitive. Only the first
    // marker counts: when no usable character follows it, a good code after a second marker is not
    // tried.
    const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string>>> cases{
        {std::nullopt, std::nullopt},    {"no marker", std::nullopt},
        {"code=AB12-x", "AB12"},         {"code=ABCDEFGHIJK", "ABCDEFGH"},
        {"code=\u00c9AB", std::nullopt}, {"code=", std::nullopt},
        {"Code=AB12", std::nullopt},     {"code=-1 code=AB12", std::nullopt},
        {"a code=x1 code=AB12", "x1"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(markCode(text), expected) << (text ? *text : "(none)");
}

TEST(ReportLogDigest, MarksTextListsTheLastTenNewestFirst) {
    Values values;
    for (int i = 0; i < 12; ++i)
        values.marks.push_back(Mark{"T" + std::to_string(i), "C" + std::to_string(i), i % 2 == 0});
    std::string expected;
    // Of the marks 0 to 11 the two oldest fall away, leaving 11 down to 2. Line feeds stand
    // between entries only, so the text has none at its end.
    for (int i = 11; i >= 2; --i) {
        if (i != 11) expected += "\n";
        expected += "  T" + std::to_string(i) + "  照合番号 C" + std::to_string(i);
        if (i % 2 == 0) expected += "（Mac で記録）";
    }
    EXPECT_EQ(marksText(values), expected);
}

TEST(ReportLogDigest, FilesAreReadOldestFirstAndOnlyTheirFirstLines) {
    testing::TemporaryDirectory temp;
    const auto older = temp.path() / "older.jsonl";
    const auto newer = temp.path() / "newer.jsonl";
    const auto longer = temp.path() / "long.jsonl";
    writeFile(older,
              R"({"event":"network_rate","scale":0.4})"
              "\n",
              1000);
    writeFile(newer,
              R"({"event":"network_rate","scale":0.6})"
              "\n",
              2000);
    std::string lines;
    // Filler lines use up the whole limit for one file, so the frame rate behind them must not be
    // read.
    for (std::size_t i = 0; i < linesPerFile; ++i) lines += "{}\n";
    lines += R"({"event":"output_fps","fps":60})"
             "\n";
    writeFile(longer, lines, 1500);

    // The older file passed last still counts first: the newer one decides the last scale.
    const Values values = digest({newer, longer, older});
    EXPECT_EQ(values.scaleLast, 0.6);
    EXPECT_EQ(values.scaleMin, 0.4);
    EXPECT_EQ(values.outputFpsMax, std::nullopt);
}

TEST(ReportLogDigest, ProblemCodesAreFourCharactersOfTheAlphabet) {
    std::set<char> seen;
    std::mt19937 seeded(42);
    // Odd rounds use the overload without a generator and even rounds the seeded one. Together
    // they draw 8000 characters, enough to expect each one of the alphabet at least once.
    for (int i = 0; i < 2000; ++i) {
        const std::string code = i % 2 ? newProblemCode() : newProblemCode(seeded);
        ASSERT_EQ(code.size(), 4u);
        for (char c : code) {
            ASSERT_NE(codeAlphabet.find(c), std::string_view::npos) << code;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), codeAlphabet.size());
}

TEST(ReportLogLines, LinesAreSplitAtLineFeedsAndBounded) {
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    // A carriage return is dropped only right before a line feed; alone it stays in the line.
    // Empty lines are passed on, and so is a last line without a line feed.
    ReportLogLines::forEachLine(std::string_view("a\r\n\nb\rc\nlast"), collect);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\rc", "last"}));

    lines.clear();
    // One byte over the limit. Such a line arrives as an empty one, so the lines after it are
    // still read and keep their position.
    const std::string huge(ReportLogLines::maxLineBytes + 1, 'x');
    ReportLogLines::forEachLine(huge + "\nshort\n" + huge, collect);
    EXPECT_EQ(lines, (std::vector<std::string>{"", "short", ""}));

    // Bytes that are not UTF-8 do not cost the line its other members.
    const auto object = ReportLogLines::parseObject("{\"t\":\"a\xff\",\"event\":\"x\"}");
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)["t"], "a\uFFFD");
    // Valid JSON that is not an object is refused, and so is an object with text behind it.
    EXPECT_FALSE(ReportLogLines::parseObject("[1,2]"));
    EXPECT_FALSE(ReportLogLines::parseObject("{\"a\":1} trailing"));
}

}  // namespace
}  // namespace duvela
