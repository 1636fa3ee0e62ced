// Checks on a copy of the application, and the first line of each run's log. A copy is the folder
// the program runs from; `build-info.json` beside the executable holds its version text and its
// build number ({"version": "1.4", "build": "42"}), written when the program is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaCommon/RunLogger.h"

namespace duvela::CopyChecks {

inline constexpr std::string_view buildInfoName = "build-info.json";
// The third-party licences, opened from "ライセンス".
inline constexpr std::string_view licensesName = "THIRD-PARTY-LICENSES.txt";

// The one list of a copy's files: what the program named `programName` reads or runs from its own
// folder at run time (its build information, the firewall tool, the licences). A release carries
// every one; a move copies those the running copy has, with its signature files, and nothing else
// of the folder (a build folder holds much more).
std::vector<std::string> runtimeFiles(const std::string& programName);

struct BuildInfo {
    std::optional<std::string> version;
    std::optional<std::string> build;
    // The https address of the update feed; none in a build without an update source.
    std::optional<std::string> updateFeed;
};

// The copy's version and build texts; each absent when the file or the value is missing or is not
// text.
BuildInfo buildInfo(const std::filesystem::path& folder);

// The build number of the copy at `folder`: a whole decimal number with an optional sign; 0 when
// it cannot be read.
std::int64_t bundleBuild(const std::filesystem::path& folder);

// A copy that runs from a read-only file system (a mounted image or medium) is misplaced: it
// cannot update or keep its settings beside it.
bool isMisplacedCopy(const std::filesystem::path& folder);

// Whether the copy at `folder` is intact and signed by this program's signer; an unsigned build
// has no signer and answers false. Reads the whole folder: not on the main thread.
bool hasSameSigner(const std::filesystem::path& folder);

// Nothing marks a downloaded copy on this system: always 0 items cleared.
int clearQuarantine(const std::filesystem::path& folder);

// The run log under `directory` with its "run_start" line: the command, the arguments with the
// home folder shown as "~", the process id and "<version> (<build>)" ("-" for each part unknown).
// Absent when it cannot be created; the program then runs without one.
std::shared_ptr<RunLogger> makeRunLogger(const std::filesystem::path& directory,
                                         const std::vector<std::string>& argv,
                                         const std::string& home, const BuildInfo& info,
                                         LogFields environment = {});

}  // namespace duvela::CopyChecks
