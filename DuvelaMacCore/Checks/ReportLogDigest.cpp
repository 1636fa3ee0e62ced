/*
 * Reduces log files to a handful of figures and a list of marks, then words them for the summary.
 * Lines go through a substring filter, the JSON parse and `digestLine`, which updates one `Values`
 * shared by all the files. That state carries over from file to file and a preparing phase clears
 * part of it, so the files must be taken oldest first. The code that draws new problem codes
 * stands apart from this path.
 */
#include "DuvelaMacCore/Checks/ReportLogDigest.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "DuvelaMacCore/Checks/ReportLogLines.h"

namespace duvela::ReportLogDigest {

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point modificationTime(const std::filesystem::path& file) {
    struct stat info {};
    // A file whose time cannot be read sorts before the others, so later files can still override
    // or clear what it contributed.
    if (::stat(file.c_str(), &info) != 0) return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// The last needle carries no quotes of its own, so it matches that text anywhere in the line. This
// also lets through a `remote_event` line named `problem_mark`, whose event has no needle here.
bool mayMatter(std::string_view line) {
    return ReportLogLines::containsAny(
        line, {"\"engine_phase\"", "\"output_fps\"", "\"network_rate\"", "\"send_second\"",
               "problem_mark"});
}

void appendMark(const nlohmann::json& line, std::string code, bool fromMac, Values& values) {
    const std::string* at = ReportLogLines::text(line, "t");
    values.marks.push_back(Mark{at ? *at : std::string("-"), std::move(code), fromMac});
}

bool isASCIIAlphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A draw source over the kernel's random bytes, for the uniform distribution.
struct SecureRandom {
    using result_type = std::uint32_t;
    // The distribution maps draws by this range, so it must cover exactly the values that
    // `operator()` can return.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() {
        result_type value = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(&value);
        std::size_t filled = 0;
        while (filled < sizeof value) {
            // A call may deliver fewer bytes than asked for, so the next one continues at the
            // first unfilled byte.
            const ssize_t n = ::getrandom(bytes + filled, sizeof value - filled, 0);
            if (n > 0) filled += static_cast<std::size_t>(n);
            // EINTR: try again. The call blocks only until the kernel's pool is seeded at boot.
        }
        return value;
    }
};

}  // namespace

Values digest(const std::vector<std::filesystem::path>& files) {
    std::vector<std::pair<Clock::time_point, std::filesystem::path>> ordered;
    ordered.reserve(files.size());
    // Each time is read once, before sorting, so the comparisons stay consistent even if a file is
    // written to meanwhile.
    for (const auto& file : files) ordered.emplace_back(modificationTime(file), file);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    Values values;
    for (const auto& [modified, file] : ordered) {
        std::size_t count = 0;
        ReportLogLines::forEachFileLine(file, [&](std::string_view line) {
            // Lines that the filter will drop count towards the limit too. Returning false ends
            // this file only; the loop goes on to the next.
            if (count >= linesPerFile) return false;
            ++count;
            digestText(line, values);
            return true;
        });
    }
    return values;
}

void digestText(std::string_view line, Values& values) {
    if (!mayMatter(line)) return;
    if (auto object = ReportLogLines::parseObject(line)) digestLine(*object, values);
}

void digestLine(const nlohmann::json& line, Values& values) {
    const std::string* event = ReportLogLines::text(line, "event");
    if (!event) return;
    if (*event == "engine_phase") {
        const std::string* phase = ReportLogLines::text(line, "phase");
        // A new preparation starts the figures afresh, so a maximum from an earlier connection
        // does not leak into this one. The marks are kept, since they concern the whole report.
        if (phase && *phase == "preparing") {
            values.outputFpsMax.reset();
            values.scaleLast.reset();
            values.scaleMin.reset();
            values.streamsMax.reset();
        }
    } else if (*event == "output_fps") {
        // The fallback of 0 is also a floor: a first value of -3 is stored as 0, and 59.6 is
        // stored as 60.
        if (auto fps = ReportLogLines::roundedInteger(line, "fps"))
            values.outputFpsMax = std::max(values.outputFpsMax.value_or(0), *fps);
    } else if (*event == "network_rate") {
        const auto scale = ReportLogLines::number(line, "scale");
        if (scale && std::isfinite(*scale)) {
            // The last value follows log order, the minimum spans the connection: 1.0, 0.5, 0.8
            // leaves 0.8 as last and 0.5 as minimum.
            values.scaleLast = *scale;
            values.scaleMin = values.scaleMin ? std::min(*values.scaleMin, *scale) : *scale;
        }
    } else if (*event == "send_second") {
        if (auto streams = ReportLogLines::roundedInteger(line, "streams"))
            values.streamsMax = std::max(values.streamsMax.value_or(0), *streams);
    } else if (*event == "remote_event") {
        const std::string* name = ReportLogLines::text(line, "name");
        if (!name || *name != "problem_mark") return;
        const std::string* detail = ReportLogLines::text(line, "detail");
        if (!detail) return;
        if (auto code = markCode(std::string_view(*detail)))
            appendMark(line, std::move(*code), false, values);
    } else if (*event == problemMarkEvent) {
        const std::string* code = ReportLogLines::text(line, "code");
        if (!code) return;
        // The member holds the bare code, so the prefix is added to put it through the same
        // cleaning as a remote mark's detail.
        if (auto cleaned = markCode("code=" + *code))
            appendMark(line, std::move(*cleaned), true, values);
    }
}

std::optional<std::string> markCode(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    const auto at = text->find("code=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string code;
    // Starts just past the five characters of "code=". "x code=AB3D;y" yields "AB3D", a run of ten
    // letters is cut to eight, and "code=-" yields nothing even if a second "code=" follows.
    for (std::size_t i = at + 5; i < text->size() && code.size() < 8; ++i) {
        if (!isASCIIAlphanumeric((*text)[i])) break;
        code.push_back((*text)[i]);
    }
    if (code.empty()) return std::nullopt;
    return code;
}

std::string rateText(const Values& values, std::optional<std::int64_t> currentFps) {
    std::string rates;
    if (currentFps) rates = "今 " + std::to_string(*currentFps);
    if (values.outputFpsMax) {
        if (!rates.empty()) rates += "・";
        rates += "この接続の最大 " + std::to_string(*values.outputFpsMax);
    }
    // Reached with neither a current nor a recorded rate, so the sentence keeps its shape around
    // the placeholder words.
    if (rates.empty()) rates = "記録なし";
    std::string text = "iPhone へ送る上限 毎秒 " + rates + " 枚";

    if (!values.scaleLast || !values.scaleMin)
        text += "、送る量の倍率 変えていない（1.00）";
    else
        text += fmt::format("、送る量の倍率 最後 {:.2f}・この接続の最小 {:.2f}", *values.scaleLast,
                            *values.scaleMin);

    text += "、圧縮の相手 最大 ";
    text += values.streamsMax ? std::to_string(*values.streamsMax) : std::string("記録なし");
    text += "（報告に入れたログの output_fps / network_rate / send_second）";
    return text;
}

std::string marksText(const Values& values) {
    if (values.marks.empty()) return "  なし";
    // The comparison keeps the unsigned subtraction from wrapping when there are few marks. With
    // 12 marks and 10 shown, `first` is 2.
    const std::size_t first =
        values.marks.size() > marksShown ? values.marks.size() - marksShown : 0;
    std::string text;
    // Runs backwards so the latest mark comes first. `i` stays one above the index, which lets the
    // loop reach index 0 without an unsigned counter passing below zero.
    for (std::size_t i = values.marks.size(); i > first; --i) {
        const Mark& mark = values.marks[i - 1];
        if (!text.empty()) text += "\n";
        text += "  " + mark.at + "  照合番号 " + mark.code;
        if (mark.fromMac) text += "（Mac で記録）";
    }
    return text;
}

std::string newProblemCode() {
    // The template does the drawing, so this source and a caller's own generator share one
    // alphabet and length.
    SecureRandom random;
    return newProblemCode(random);
}

}  // namespace duvela::ReportLogDigest
