// Which TLS cipher suites the control and the video channel negotiated, counted per channel and
// suite over the run-log files of a support report, as one sentence of its summary. Connections
// for which no suite was recorded count under "なし".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace duvela::ReportCipherSummary {

inline constexpr std::string_view placeholder = "\uFFFCcipher\uFFFC";

// Keys in ascending plain text (byte) order.
using Counts = std::map<std::string, std::int64_t>;

struct Values {
    Counts control;
    Counts video;
    friend bool operator==(const Values&, const Values&) = default;
};

// The sentence over every line of the files, in the given order. Never fails.
std::string summary(const std::vector<std::filesystem::path>& files);
Values countFile(const std::filesystem::path& file);
// One line's bytes, filtered and parsed as `countFile` does.
void countText(std::string_view line, Values& values);
void countLine(const nlohmann::json& line, Values& values);
std::string text(const Counts& control, const Counts& video);
std::string listText(const Counts& counts);

}  // namespace duvela::ReportCipherSummary
