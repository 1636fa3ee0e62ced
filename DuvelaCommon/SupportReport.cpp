#include "DuvelaCommon/SupportReport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace duvela::SupportReport {

std::vector<Candidate> logCandidates(const std::filesystem::path& folder, std::string_view prefix) {
    std::vector<Candidate> candidates;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return candidates;
    const int dirFD = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || !name.ends_with(".jsonl")) continue;
        struct stat info {};
        // A link into another folder must never be listed, and so never deleted, as a log file.
        if (fstatat(dirFD, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode)) continue;
        Candidate candidate;
        candidate.url = folder / std::string(name);
        candidate.modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) +
                std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        candidate.bytes = static_cast<std::int64_t>(info.st_size);
        candidates.push_back(std::move(candidate));
    }
    closedir(dir);
    return candidates;
}

}  // namespace duvela::SupportReport
