// The listing of log files that the support report selects from and the run log prunes. Only the
// listing lives here, below the run log; the report itself belongs to the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace duvela::SupportReport {

struct Candidate {
    std::filesystem::path url;
    // The content modification time; the distant past (time_point::min()) when the file has none.
    std::chrono::system_clock::time_point modified;
    std::int64_t bytes = 0;
};

// Regular files (symbolic links are not followed) directly in `folder` whose names begin with
// `prefix` and end in ".jsonl", in listing order, hidden ones included. Entries whose attributes
// cannot be read are left out; a folder that cannot be listed gives an empty list.
std::vector<Candidate> logCandidates(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace duvela::SupportReport
