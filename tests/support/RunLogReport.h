// The support report of a test's run-log folder, built as the application builds it (every run
// log in the folder, the digest's summary, the real zip) and read back as text, for tests that
// check that no secret a run used leaves the machine in it.
//
// Header-only, so the programs that use it bring the report and digest libraries themselves.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/SupportReport.h"
#include "DuvelaMacCore/Checks/ReportCipherSummary.h"
#include "DuvelaMacCore/Checks/ReportLogDigest.h"
#include "DuvelaMacCore/Checks/ReportSendSummary.h"
#include "tests/support/SecretScan.h"

namespace duvela::testing {

// Everything the report zip carries as text; empty (and a test failure) when it cannot be built.
inline std::string runLogReportText(const std::filesystem::path& logFolder) {
    std::vector<std::filesystem::path> logs;
    for (const auto& candidate : SupportReport::candidates(
             logFolder, [](std::string_view name) { return name.ends_with(".jsonl"); }))
        logs.push_back(candidate.url);
    EXPECT_FALSE(logs.empty()) << "no run log in " << logFolder;
    const auto digest = ReportLogDigest::digest(logs);
    const std::string summary = "レート: " + ReportLogDigest::rateText(digest, std::nullopt) +
                                "\n照合番号:\n" + ReportLogDigest::marksText(digest) +
                                "\n暗号: " + ReportCipherSummary::summary(logs) +
                                "\n送信: " + ReportSendSummary::summary(logs) + "\n";
    const auto built = SupportReport::build(logFolder / "Reports", "Duvela-Mac-report-test",
                                            {{"logs", logs}}, summary);
    if (!built) {
        ADD_FAILURE() << SupportReport::description(built.error());
        return {};
    }
    EXPECT_EQ(built->entries.size(), logs.size());
    return zipText(built->zip.string());
}

}  // namespace duvela::testing
