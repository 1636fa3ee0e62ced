/*
 * Builds the plain-text problem report in two passes. text() lays out the whole report from the
 * collected facts and leaves a placeholder wherever a section depends on the run logs; complete()
 * then reads those logs and puts the finished sections in. The small helpers turn numbers, flags
 * and lists into the report's wording, with "-" for a number that is missing or cannot be
 * represented. Nothing is kept between calls.
 */
#include "Duvela/Support/ReportSummary.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "DuvelaMacCore/Checks/ReportCipherSummary.h"
#include "DuvelaMacCore/Checks/ReportLogDigest.h"
#include "DuvelaMacCore/Checks/ReportSendSummary.h"

namespace duvela::ReportSummary {

namespace {

// The nearest whole number, halves away from zero; none when it would not fit in 64 bits.
std::optional<std::int64_t> rounded(double value) {
    // NaN has to be turned away here: every ordered comparison with it is false, so it would pass
    // the range test below and reach the cast, which is undefined for it.
    if (!std::isfinite(value)) return std::nullopt;
    const double whole = std::round(value);
    // 2^63 is the first double past the range; -2^63 itself fits.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// Drops the fraction toward zero, so 29.9 gives 29 and -0.5 gives 0, where rounded() gives 30 and
// -1. Values that are not finite or do not fit give none, as there.
std::optional<std::int64_t> truncated(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double whole = std::trunc(value);
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::string number(std::optional<std::int64_t> value) {
    return value ? std::to_string(*value) : "-";
}

const char* onOff(bool value) {
    return value ? "オン" : "オフ";
}
const char* yesNo(bool value) {
    return value ? "はい" : "いいえ";
}
const char* hasNot(bool value) {
    return value ? "あり" : "なし";
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again and cannot loop. `from` must not be empty: an empty string matches at every
// position and the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// 59.94 gives "60Hz"; a value that cannot be rounded gives a bare "-" without the unit.
std::string hertzText(double hertz) {
    const auto value = rounded(hertz);
    return value ? std::to_string(*value) + "Hz" : "-";
}

std::string roundedText(std::optional<double> value) {
    return value ? number(rounded(*value)) : "-";
}

std::string checkRowLine(const MacConnectionChecks::Row& row) {
    std::string line = fmt::format("  {} {}", MacConnectionChecks::rawValue(row.item),
                                   MacConnectionChecks::rawValue(row.status));
    if (row.detail != MacConnectionChecks::Detail::none)
        line += fmt::format("（{}）", MacConnectionChecks::rawValue(row.detail));
    return line;
}

// Takes its own copy because sorting reorders it. Records with the same modification time keep the
// order the caller gave them.
std::string crashList(std::vector<SupportReport::Candidate> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.modified > b.modified; });
    if (records.empty()) return "  なし";
    std::string list;
    // Runs after the sort, so the cut drops the oldest: of 12 records the newest 10 are listed.
    // Only the file name is written, not the folder it lies in.
    for (std::size_t i = 0; i < records.size() && i < 10; ++i) {
        if (i > 0) list += "\n";
        list += "  " + records[i].url.filename().string();
    }
    return list;
}

// The failure kind and detail are used only for "failed". A phase name not listed here, an empty
// one included, reads as waiting.
std::string phaseText(std::string_view phase, std::string_view failureKind,
                      std::string_view failureDetail) {
    if (phase == "preparing") return "接続中";
    if (phase == "streaming") return "表示中";
    if (phase == "lingering") return "iPhone が離れた（画面を残している）";
    if (phase == "failed") return fmt::format("エラー（{}：{}）", failureKind, failureDetail);
    if (phase == "stopped") return "オフ";
    return "待機中";
}

// A distribution that is missing and one that is empty both show as "-".
std::string systemText(const std::optional<std::string>& distribution, const std::string& kernel) {
    return (distribution && !distribution->empty() ? *distribution : std::string("-")) +
           "、Linux " + kernel;
}

std::string text(const Facts& facts) {
    std::string out =
        "Duvela の不具合の報告（Mac）\nこのファイルには、画面の映像は入っていません。\n作成：";
    out += facts.createdAt;
    out += "\nアプリ：Duvela " + facts.appVersion;
    out += "\nMac：" + facts.hardwareModel.value_or("-");
    out += "、" + facts.cpuBrand.value_or("-");
    out += "\nシステム：" + facts.osVersion;
    out += "\n登録した iPhone の Duvela：";
    if (facts.deviceVersions.empty()) {
        out += "なし";
    } else {
        for (std::size_t i = 0; i < facts.deviceVersions.size(); ++i) {
            if (i > 0) out += "、";
            // A phone whose version is unknown still takes its place in the list, so the number of
            // entries matches the number of phones.
            out += facts.deviceVersions[i].value_or("-");
        }
    }
    out += "\nつなぐ鍵：";
    // Three states: no value means not accepting, true means the shared key is in use, false means
    // it was removed. The first test asks whether there is a value at all, and must come before
    // the dereference.
    out += !facts.sharedKeyAccepted   ? "受け入れていない"
           : *facts.sharedKeyAccepted ? "共通の鍵を使っている"
                                      : "共通の鍵を外した";
    out += "（共通の鍵の iPhone " + std::to_string(facts.phonesOnSharedKey);
    out += " 台）\n状態：" + facts.phaseText;
    out += std::string("、受け入れ ") + onOff(facts.accepting);
    out += std::string("、X サーバーの画面の読み取り ") +
           (facts.hasScreenCapture ? "できる" : "できない");
    out += "\n設定：文字の大きさ " + facts.textSize;
    out += "、画質 " + facts.quality;
    out += "、iPhone を置く側 ";
    // No placement means automatic; a value other than "left" is written as right.
    out += !facts.placement ? "おまかせ" : *facts.placement == "left" ? "左" : "右";
    // Cut to whole seconds, not rounded: 90.7 is written as 90.
    out += "、残す時間 " + number(truncated(facts.lingerSeconds));
    out += std::string(" 秒、開いたらすぐに受け入れる ") + onOff(facts.acceptOnLaunch);
    out += std::string("、なめらかさを優先 ") +
           (facts.smoothMotion ? "オン（120Hz）" : "オフ（60Hz）");
    out += std::string("、Mac の画面を消さない ") + onOff(facts.keepDisplayAwake);
    // Without a value the whole item is left out, rather than shown as "-" or as off.
    if (facts.directConnect)
        out += std::string("、Wi-Fi が無い場所でも直接つなぐ ") + onOff(*facts.directConnect);
    out +=
        "\nつなぎ方：" + MacConnectionChecks::reportLine(facts.connection, facts.lastStreamedRoute);
    out += "\nこの Mac で確かめたこと（ok / note / problem）：\n";
    const auto rows = MacConnectionChecks::rows(facts.connection);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The line break goes between rows only, since the next section starts with its own.
        if (i > 0) out += "\n";
        out += checkRowLine(rows[i]);
    }
    out += std::string("\nタッチの操作：iPhone のタッチで操作 ") + onOff(facts.acceptTouchInput);
    out += std::string("、X サーバーの XTest ") + hasNot(facts.mayPostEvents);
    // Says yes only while events cannot be posted. With both flags set it says no, because posting
    // already works.
    out += std::string("、開き直しが必要 ") +
           yesNo(facts.postingNeedsRelaunch && !facts.mayPostEvents);
    out += std::string("、この接続で操作を受けた ") + yesNo(facts.touchInUse);
    out += std::string("、iPhone のキーボードで入力 ") + onOff(facts.acceptKeyboardInput);
    out += "\niPhone 用の画面：";
    out += facts.refreshHz ? hertzText(*facts.refreshHz) : "なし";
    // The reason follows the rate it explains; a note other than these two adds nothing.
    if (facts.refreshNote == "lowPower") out += "（低電力モードのため 60Hz）";
    if (facts.refreshNote == "fallback") out += "（120Hz で作れなかったため 60Hz）";
    if (facts.refreshDiffersFromPlan) out += "、設定と違う（次に作るときに変わる）";
    if (facts.externalDisplayUnstable) out += "、外部モニターのつなぎ直しを知らせた";
    out += std::string("、低電力モード ") + onOff(facts.lowPowerMode);
    out += "\n映した区間：";
    // A measured stretch of zero or fewer seconds counts as none, so its figures are not printed.
    if (!facts.smoothness || facts.smoothness->seconds <= 0) {
        out += "なし";
    } else {
        const auto& s = *facts.smoothness;
        out += std::to_string(s.seconds) + " 秒、出した枚数/秒 中央値 " +
               roundedText(s.emittedP50) + "・最小 " + roundedText(s.emittedMin) +
               "、コールバック/秒 中央値 " + roundedText(s.callbacksP50) + "、Hz " +
               roundedText(s.refreshHz) + "、コールバックが少ない区間 " +
               std::to_string(s.underruns) + " 回、窓が極端で外した秒 " +
               std::to_string(s.oddWindows);
    }
    // From here the placeholders go in verbatim, because complete() finds them by exact match.
    // Text that has not been through complete() still shows them raw.
    out += "\nMac の中の送信：" + std::string(ReportSendSummary::placeholder);
    out += "\n暗号：" + std::string(ReportCipherSummary::placeholder);
    out += "\n送り方：" + std::string(ReportLogDigest::ratePlaceholder);
    out +=
        "\n問題の時刻（iPhone で記録した分は Mac が受け取った時刻、Mac "
        "で記録した分は押した時刻。照合番"
        "号。新しい順）：\n" +
        std::string(ReportLogDigest::marksPlaceholder);
    out += "\nクラッシュの記録（新しい順）：\n" + crashList(facts.crashRecords);
    out +=
        "\n\nlogs/：Duvela のログ（新しいものから最大 5 個。JSONL）\ncrashes/：Duvela "
        "が自分で書いたクラッシュの記録";
    return out;
}

// Works on its own copy of the text and returns it. A placeholder that does not occur in `summary`
// is simply passed over.
std::string complete(std::string summary, const std::vector<std::filesystem::path>& runLogs,
                     std::optional<std::int64_t> currentFps) {
    // Made once and shared by the rate and marks sections; the send and cipher sections are given
    // the log paths instead.
    const auto digest = ReportLogDigest::digest(runLogs);
    // Each replacement searches the whole text again, including what earlier ones inserted, so a
    // section's output must not contain a placeholder that is replaced after it.
    replaceAll(summary, ReportSendSummary::placeholder, ReportSendSummary::summary(runLogs));
    replaceAll(summary, ReportLogDigest::ratePlaceholder,
               ReportLogDigest::rateText(digest, currentFps));
    replaceAll(summary, ReportLogDigest::marksPlaceholder, ReportLogDigest::marksText(digest));
    replaceAll(summary, ReportCipherSummary::placeholder, ReportCipherSummary::summary(runLogs));
    return summary;
}

}  // namespace duvela::ReportSummary
