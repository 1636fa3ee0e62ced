/*
 * Counts cipher names per channel across log files and renders them as text. A line passes a cheap
 * substring test, then the JSON parse, then adds one to a map; the maps of each file are summed
 * into the totals, so the order of the files does not change the result.
 */
#include "DuvelaMacCore/Checks/ReportCipherSummary.h"

#include "DuvelaMacCore/Checks/ReportLogLines.h"

namespace duvela::ReportCipherSummary {

std::string summary(const std::vector<std::filesystem::path>& files) {
    Values totals;
    for (const auto& file : files) {
        const Values one = countFile(file);
        for (const auto& [cipher, count] : one.control) totals.control[cipher] += count;
        for (const auto& [cipher, count] : one.video) totals.video[cipher] += count;
    }
    return text(totals.control, totals.video);
}

Values countFile(const std::filesystem::path& file) {
    Values values;
    ReportLogLines::forEachFileLine(file, [&](std::string_view line) {
        countText(line, values);
        return true;
    });
    return values;
}

void countText(std::string_view line, Values& values) {
    // The test only spares the parser. A needle may also sit in some other member, so `countLine`
    // still decides by the event itself.
    if (!ReportLogLines::containsAny(line, {"\"control_accepted\"", "\"video_path_ready\""}))
        return;
    if (auto object = ReportLogLines::parseObject(line)) countLine(*object, values);
}

void countLine(const nlohmann::json& line, Values& values) {
    const std::string* cipherText = ReportLogLines::text(line, "cipher");
    // A cipher that is missing or not a string shares one key, while an empty string stays a key
    // of its own.
    const std::string cipher = cipherText ? *cipherText : std::string("なし");
    const std::string* event = ReportLogLines::text(line, "event");
    if (!event) return;
    if (*event == "control_accepted")
        ++values.control[cipher];
    else if (*event == "video_path_ready")
        ++values.video[cipher];
}

std::string listText(const Counts& counts) {
    if (counts.empty()) return "記録なし";
    // Counts of A = 2 and B = 1 give "A 2 回・B 1 回".
    std::string text;
    for (const auto& [cipher, count] : counts) {
        if (!text.empty()) text += "・";
        text += cipher + " " + std::to_string(count) + " 回";
    }
    return text;
}

std::string text(const Counts& control, const Counts& video) {
    return "制御 " + listText(control) + "／映像 " + listText(video) +
           "（報告に入れたログの control_accepted / video_path_ready）";
}

}  // namespace duvela::ReportCipherSummary
