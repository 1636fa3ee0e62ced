// A few facts from the run-log files of a support report, for the person who reads its summary
// first: the highest output frame rate, the send-rate scale, the most encoder streams (each since
// the last preparation of a phone's display) and every problem mark. Also the short reference
// codes that tie a moment of trouble to its place in the log. Pure functions and constants; a
// digest holds four numbers and the marks, never the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace duvela::ReportLogDigest {

inline constexpr std::string_view ratePlaceholder = "\uFFFCrate\uFFFC";
inline constexpr std::string_view marksPlaceholder = "\uFFFCmarks\uFFFC";
inline constexpr std::string_view problemMarkEvent = "problem_mark";
inline constexpr std::size_t marksShown = 10;
inline constexpr std::size_t linesPerFile = 200'000;
inline constexpr std::string_view codeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

struct Mark {
    std::string at;  // the line's "t" as written, "-" without one
    std::string code;
    bool fromMac = false;
    friend bool operator==(const Mark&, const Mark&) = default;
};

struct Values {
    std::optional<std::int64_t> outputFpsMax;
    // Set and cleared together.
    std::optional<double> scaleLast;
    std::optional<double> scaleMin;
    std::optional<std::int64_t> streamsMax;
    std::vector<Mark> marks;
    friend bool operator==(const Values&, const Values&) = default;
};

// The files in order of modification time, oldest first (ties keep the given order), at most
// `linesPerFile` lines of each. Never fails: what could be read counts.
Values digest(const std::vector<std::filesystem::path>& files);
// One log line's bytes, as `digest` treats each line (the substring filter, then the parse).
void digestText(std::string_view line, Values& values);
void digestLine(const nlohmann::json& line, Values& values);

// The ASCII letters and digits right after the first "code=", at most 8; nothing when none.
std::optional<std::string> markCode(const std::optional<std::string_view>& text);

std::string rateText(const Values& values, std::optional<std::int64_t> currentFps);
std::string marksText(const Values& values);

// Four characters of `codeAlphabet`, each drawn uniformly: from the system's secure random source,
// or from `generator`.
std::string newProblemCode();
template <class Generator>
std::string newProblemCode(Generator& generator) {
    std::uniform_int_distribution<std::size_t> index(0, codeAlphabet.size() - 1);
    std::string code;
    for (int i = 0; i < 4; ++i) code.push_back(codeAlphabet[index(generator)]);
    return code;
}

}  // namespace duvela::ReportLogDigest
