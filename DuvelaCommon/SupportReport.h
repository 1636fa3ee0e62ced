// The file side of the support report: listing the files that may go into it (also used by the
// run log's pruning), picking the newest within a count and a byte budget, and building the report:
// a staging folder with one subfolder per category and a "summary.txt", zipped into the work
// folder under the report's name. Plain functions without stored state; a build blocks its caller.
//
// The work folder is the application's fixed reports folder. A build refuses one that is a
// symbolic link or not owned by the user, or whose parent (the logs folder) is, and deletes what
// is in it without following links. Copies and the archive are private to the user (0600): they
// hold run logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace duvela::SupportReport {

struct Candidate {
    std::filesystem::path url;
    // The content modification time; the distant past (time_point::min()) when the file has none.
    std::chrono::system_clock::time_point modified;
    std::int64_t bytes = 0;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// One file placed in the report.
struct Entry {
    std::string folder;
    std::string name;
    std::int64_t bytes = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Built {
    std::filesystem::path zip;
    std::string summary;
    std::vector<Entry> entries;
    std::int64_t bytes = 0;
};

// The platform's error on one path.
struct FileError {
    int code = 0;
    std::filesystem::path path;
    std::string description() const;  // "<the error in Japanese>（<path>）"
    friend bool operator==(const FileError&, const FileError&) = default;
};

// The archive could not be made.
struct ZipFailed {
    std::string reason;
    std::string description() const;  // "zip を作れませんでした（<reason>）"
    friend bool operator==(const ZipFailed&, const ZipFailed&) = default;
};

using BuildError = std::variant<FileError, ZipFailed>;
std::string description(const BuildError& error);

// Regular files (symbolic links are not followed) directly in `folder` whose names pass
// `nameTest`, in listing order, hidden ones included. Entries whose attributes cannot be read are
// left out; a folder that cannot be listed gives an empty list.
std::vector<Candidate> candidates(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view name)>& nameTest);
// Names that begin with `prefix` and end in ".jsonl".
std::vector<Candidate> logCandidates(const std::filesystem::path& folder, std::string_view prefix);
// A run's first file (id + ".jsonl") or one of its parts (id + "-..." ending in ".jsonl").
bool isRunLogFile(std::string_view name, const std::vector<std::string>& runIDs);

// Newest first, at most `maxFiles`; the newest is always taken, every later one only while the
// running total stays within `byteBudget` (a smaller, older file can still fit).
std::vector<Candidate> pick(std::vector<Candidate> candidates, std::int64_t maxFiles,
                            std::int64_t byteBudget);

using Files = std::map<std::string, std::vector<std::filesystem::path>>;
using SummaryMaker = std::function<std::string(const std::vector<Entry>&)>;

// Empties `workFolder`, copies the files under `<reportName>/<folder>/`, writes the summary and
// zips `<reportName>/` into `<workFolder>/<reportName>.zip`. A file that cannot be copied is left
// out; a folder or the summary that cannot be written, or the archive, fail the build.
std::expected<Built, BuildError> build(const std::filesystem::path& workFolder,
                                       std::string_view reportName, const Files& files,
                                       std::string_view summary);
// The same with the summary made from the placed entries, after the copies.
std::expected<Built, BuildError> build(const std::filesystem::path& workFolder,
                                       std::string_view reportName, const Files& files,
                                       const SummaryMaker& makeSummary);
std::expected<std::filesystem::path, BuildError> buildZip(const std::filesystem::path& workFolder,
                                                          std::string_view reportName,
                                                          std::string_view summary,
                                                          const Files& files);

// Removes the work folder and what is in it, without following links; does nothing when it or its
// parent is a symbolic link or not owned by the user. For the clean-up at launch.
void removeWorkFolder(const std::filesystem::path& workFolder);

// `base` + a fresh random UUID in upper-case text. Creates nothing.
std::filesystem::path uniqueFolder(const std::filesystem::path& base);
// A file size for people: "512 バイト", "12 KB", "3.4 MB", "1.25 GB" (decimal units).
std::string formattedBytes(std::int64_t bytes);

// Writes a standard zip of `folder`'s tree into `archive`, its entries under the folder's name.
std::expected<void, ZipFailed> zipFolder(const std::filesystem::path& folder,
                                         const std::filesystem::path& archive);

}  // namespace duvela::SupportReport
