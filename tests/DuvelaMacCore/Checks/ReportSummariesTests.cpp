/*
 * Checks the two report sentences that count events over log files: the cipher suites per channel,
 * and the keyframe timings in three stages. Most inputs are small files written line by line, with
 * wrong types and broken lines mixed in to show what is left out. Where text cannot carry the
 * value, a parsed line is handed to the collector directly.
 */
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Checks/ReportCipherSummary.h"
#include "DuvelaMacCore/Checks/ReportSendSummary.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;

// The path is returned so that a file can be written and named in one expression. The stream
// closes on return, before the summary reads the file.
fs::path writeLines(const fs::path& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& line : lines) out << line << '\n';
    return path;
}

// A cipher that is null, missing or not a string counts as none, which gives two for each channel.
// The line without its closing brace and the array are skipped, so 0x00A8 reaches 2 through one
// line in each file. The missing file adds nothing.
TEST(ReportCipherSummary, CountsPerChannelAndSuiteOverFiles) {
    testing::TemporaryDirectory temp;
    const auto a = writeLines(temp.path() / "a.jsonl",
                              {
                                  R"({"event":"control_accepted","cipher":"0x00A8","remote":"x"})",
                                  R"({"event":"control_accepted","cipher":null})",
                                  R"({"event":"control_accepted"})",
                                  R"({"event":"video_path_ready","cipher":7})",
                                  R"({"event":"video_path_ready","note":"control_accepted"})",
                                  R"({"event":"control_accepted","cipher":"0x00A8")",
                                  R"(["control_accepted"])",
                              });
    const auto b =
        writeLines(temp.path() / "b.jsonl", {R"({"event":"control_accepted","cipher":"0x00A8"})"});
    EXPECT_EQ(ReportCipherSummary::summary({a, b, temp.path() / "missing.jsonl"}),
              "制御 0x00A8 2 回・なし 2 回／映像 なし 2 回"
              "（報告に入れたログの control_accepted / video_path_ready）");
    EXPECT_EQ(ReportCipherSummary::summary({}),
              "制御 記録なし／映像 記録なし（報告に入れたログの control_accepted / "
              "video_path_ready）");
}

TEST(ReportSendSummary, GathersThreeStagesWithTheirFigures) {
    testing::TemporaryDirectory temp;
    const auto file =
        writeLines(temp.path() / "a.jsonl",
                   {
                       R"({"event":"keyframe_sent","send_ms":12.34,"queue_wait_ms":1.0})",
                       R"({"event":"keyframe_sent","send_ms":2.0})",
                       R"({"event":"keyframe_sent","queue_wait_ms":"3"})",
                       R"({"event":"keyframe_processed","processed_ms":40})",
                       R"({"event":"other","detail":"keyframe_sent","send_ms":99})",
                   });
    // With the two send times 2.0 and 12.34 the median is the lower one, not their mean, and p95
    // is the upper one. The queue wait written as a string is not counted.
    EXPECT_EQ(ReportSendSummary::summary({file}),
              "キーフレーム：送信のキューの待ち 1 回、中央値 1.0 ms・p95 1.0 ms・最大 1.0 ms／"
              "Network へ渡し終えるまで 2 回、中央値 2.0 ms・p95 12.3 ms・最大 12.3 ms／"
              "Network が処理を終えるまで 1 回、中央値 40.0 ms・p95 40.0 ms・最大 40.0 ms"
              "（報告に入れたログの keyframe_sent / keyframe_processed）");
    EXPECT_EQ(ReportSendSummary::summary({}), "キーフレームの送信の記録なし");
    // Stages without values are left out of the sentence. 7.25 is exact in binary, so rounding to
    // one decimal meets a tie and goes to the even digit, giving 7.2.
    EXPECT_EQ(ReportSendSummary::text({}, {}, {7.25}),
              "キーフレーム：Network が処理を終えるまで 1 回、中央値 7.2 ms・p95 7.2 ms・最大 7.2 "
              "ms（報告に入れたログの keyframe_sent / keyframe_processed）");
}

TEST(ReportSendSummary, AFigureThatIsNotFiniteReadsAsADash) {
    // The JSON reader refuses such numbers in text; a line built in memory can still carry one.
    ReportSendSummary::Values values;
    ReportSendSummary::collectLine(
        {{"event", "keyframe_sent"}, {"send_ms", std::numeric_limits<double>::infinity()}}, values);
    ReportSendSummary::collectText(R"({"event":"keyframe_sent","send_ms":3.0})", values);
    // The infinite time still counts as a send and sorts last. The median therefore takes 3.0,
    // while p95 and the maximum land on infinity and show a dash.
    EXPECT_EQ(ReportSendSummary::lineText("L", values.send),
              "L 2 回、中央値 3.0 ms・p95 - ms・最大 - ms");
}

}  // namespace
}  // namespace duvela
