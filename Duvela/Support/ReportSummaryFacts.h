// Reads the summary's facts from the model, the engine and the machine, on the main queue, at the
// moment a report is asked for.
#pragma once

#include <chrono>
#include <string>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Support/ReportSummary.h"
#include "Platform/System/SystemFacts.h"

namespace duvela::ReportSummary {

// ISO 8601 in local time without fractions; the offset without separator, "Z" for zero.
std::string localTimestamp(std::chrono::system_clock::time_point time);

Facts factsFrom(const MacAppModel& model, platform::SystemFacts& system,
                const std::string& appVersion, std::vector<SupportReport::Candidate> crashRecords);

// The summary template of a report asked for now, with the placeholders the build fills in.
std::string reportSummaryText(const MacAppModel& model, platform::SystemFacts& system,
                              const std::string& appVersion,
                              std::vector<SupportReport::Candidate> crashRecords);

}  // namespace duvela::ReportSummary
