/*
 * Collects key frame timings from log files and words them as one sentence. Lines are filtered,
 * parsed and sorted by event into three sample lists. The samples themselves are carried up to the
 * totals, not figures per file, because a median or percentile of the whole cannot be derived from
 * those of its parts.
 */
#include "DuvelaMacCore/Checks/ReportSendSummary.h"

#include <cmath>

#include <fmt/format.h>

#include "DuvelaCommon/Stats.h"
#include "DuvelaMacCore/Checks/ReportLogLines.h"

namespace duvela::ReportSendSummary {

namespace {

std::string milliseconds(double value) {
    // Keeps "nan" or "inf" out of the sentence.
    return std::isfinite(value) ? fmt::format("{:.1f}", value) : std::string("-");
}

void append(std::vector<double>& to, const std::vector<double>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::string summary(const std::vector<std::filesystem::path>& files) {
    Values totals;
    for (const auto& file : files) {
        const Values one = collectFile(file);
        append(totals.queueWait, one.queueWait);
        append(totals.send, one.send);
        append(totals.processed, one.processed);
    }
    return text(totals.queueWait, totals.send, totals.processed);
}

Values collectFile(const std::filesystem::path& file) {
    Values values;
    ReportLogLines::forEachFileLine(file, [&](std::string_view line) {
        collectText(line, values);
        return true;
    });
    return values;
}

void collectText(std::string_view line, Values& values) {
    // The needle has an opening quote but no closing one, so a single search covers both event
    // names read in `collectLine`.
    if (!ReportLogLines::containsAny(line, {"\"keyframe_"})) return;
    if (auto object = ReportLogLines::parseObject(line)) collectLine(*object, values);
}

void collectLine(const nlohmann::json& line, Values& values) {
    const std::string* event = ReportLogLines::text(line, "event");
    if (!event) return;
    if (*event == "keyframe_sent") {
        // The two members are taken independently, so one line may add to one list and not the
        // other, and the counts shown can differ.
        if (auto send = ReportLogLines::number(line, "send_ms")) values.send.push_back(*send);
        if (auto wait = ReportLogLines::number(line, "queue_wait_ms"))
            values.queueWait.push_back(*wait);
    } else if (*event == "keyframe_processed") {
        if (auto processed = ReportLogLines::number(line, "processed_ms"))
            values.processed.push_back(*processed);
    }
}

std::optional<std::string> lineText(std::string_view label, const std::vector<double>& samples) {
    const auto stats = Stats::summary(samples);
    if (!stats) return std::nullopt;
    return fmt::format("{} {} 回、中央値 {} ms・p95 {} ms・最大 {} ms", label, stats->n,
                       milliseconds(stats->p50), milliseconds(stats->p95),
                       milliseconds(stats->max));
}

std::string text(const std::vector<double>& queueWait, const std::vector<double>& send,
                 const std::vector<double>& processed) {
    std::string lines;
    for (const auto& line :
         {lineText("送信のキューの待ち", queueWait), lineText("Network へ渡し終えるまで", send),
          lineText("Network が処理を終えるまで", processed)}) {
        // A stage without samples is left out along with its separator. If only the second has
        // any, the text starts directly with that stage.
        if (!line) continue;
        if (!lines.empty()) lines += "／";
        lines += *line;
    }
    if (lines.empty()) return "キーフレームの送信の記録なし";
    return "キーフレーム：" + lines + "（報告に入れたログの keyframe_sent / keyframe_processed）";
}

}  // namespace duvela::ReportSendSummary
