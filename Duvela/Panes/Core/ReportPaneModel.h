// What the report pane shows for the model's report states: the build buttons and whether they
// can be pressed, the result section, the ready block with its copy section, the contents card's
// capped counts and the problem-mark row. Names of files from outside are shown verbatim; the
// phrase texts that splice failure messages escape them first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "Duvela/Model/MacAppModel.h"

namespace duvela::panes {

enum class ReportResult { none, failed, ready };
enum class ReportCopyResult { none, saved, failed };

struct ReportPaneModel {
    std::string primaryTitle;
    bool buildEnabled = true;
    bool saveCopyEnabled = true;
    ReportResult result = ReportResult::none;
    // Phrase-marked, in the warning colour.
    std::string failureText;
    // The file's name and size, one line.
    std::string readyLine;
    std::string readyExplanation;
    ReportCopyResult copy = ReportCopyResult::none;
    std::string copyLine;
    std::string copyFailureText;
    // Phrase-marked: where the file is, when no file manager could show it.
    std::string notShownText;
    std::optional<std::string> markLine;
    bool markSentLine = false;

    static ReportPaneModel of(const ModelState& state);
};

// Phrase-marked: no file manager showed a file, which lies in `folder`.
std::string notShownText(const std::filesystem::path& folder);

inline constexpr std::size_t reportLogCap = 5;
inline constexpr std::size_t reportCrashCap = 10;
// The contents card's first and sixth entries, from the counts on disk (5 and 1 in a demo).
std::string reportLogEntry(std::size_t logs);
std::string reportCrashEntry(std::size_t crashes);

}  // namespace duvela::panes
