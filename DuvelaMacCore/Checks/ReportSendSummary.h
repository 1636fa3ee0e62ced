// How long key frames spent on the send path, in three stages (waiting for the send queue, handing
// the datagrams to the network layer, the network layer's processing), as one sentence of the
// support report's summary: count, median, 95th percentile and maximum of each stage.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace duvela::ReportSendSummary {

inline constexpr std::string_view placeholder = "\uFFFCsend\uFFFC";

struct Values {
    std::vector<double> queueWait;
    std::vector<double> send;
    std::vector<double> processed;
    friend bool operator==(const Values&, const Values&) = default;
};

// The sentence over every line of the files, in the given order. Never fails.
std::string summary(const std::vector<std::filesystem::path>& files);
Values collectFile(const std::filesystem::path& file);
void collectText(std::string_view line, Values& values);
void collectLine(const nlohmann::json& line, Values& values);
std::string text(const std::vector<double>& queueWait, const std::vector<double>& send,
                 const std::vector<double>& processed);
// Absent for no samples. A figure that is not finite reads "-".
std::optional<std::string> lineText(std::string_view label, const std::vector<double>& samples);

}  // namespace duvela::ReportSendSummary
