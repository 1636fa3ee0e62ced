/*
 * Stages a report as a directory tree, zips it, and supplies the helpers that choose its input and
 * clean up afterwards. Both `build` forms and `buildZip` end in `buildWith`, which checks name and
 * ownership, empties the work folder, copies files into staging, gets the summary, writes it,
 * calls `zipFolder` and drops the staging tree. `candidates` and `pick` run separately beforehand
 * to decide which paths go into `Files`. No state is kept between calls, but each build empties
 * the shared work folder, so builds on one folder must not overlap.
 */
#include "DuvelaCommon/SupportReport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "DuvelaBase/SystemErrorText.h"
#include "DuvelaBase/WriteAll.h"

namespace duvela::SupportReport {

namespace {

namespace fs = std::filesystem;

// Seconds and nanoseconds are added before the cast so that the fraction survives: 10 s and
// 500000000 ns give 10.5 s. `pick` sorts by this value, so dropping the fraction would make files
// of the same second tie.
std::chrono::system_clock::time_point modificationTime(const struct stat& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Sole owner of a descriptor, closed at scope exit. Copying is deleted because two owners would
// close the same number twice, the second time perhaps after it had been reused. A failed open's
// -1 is held as "false" and never closed.
class FD {
  public:
    explicit FD(int fd = -1) : fd_(fd) {}
    ~FD() {
        if (fd_ >= 0) ::close(fd_);
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Creates the folder and its missing parents, private to the user.
int createFolders(const fs::path& directory) {
    fs::path partial;
    for (const auto& component : directory) {
        partial /= component;
        // EEXIST is normal for the parents that are already there. It also comes back for a plain
        // file or a link, which is why `buildWith` still runs `workFolderProblem` afterwards.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// A folder the report may write into and delete from: a real folder (not a link) of this user.
std::optional<FileError> ownedFolderProblem(const fs::path& folder) {
    struct stat info {};
    // `lstat` describes the link itself; `stat` would describe its target and the S_ISLNK test
    // could never match.
    if (::lstat(folder.c_str(), &info) != 0) return FileError{errno, folder};
    if (S_ISLNK(info.st_mode)) return FileError{ELOOP, folder};
    if (!S_ISDIR(info.st_mode)) return FileError{ENOTDIR, folder};
    if (info.st_uid != ::geteuid()) return FileError{EPERM, folder};
    return std::nullopt;
}

std::optional<FileError> workFolderProblem(const fs::path& workFolder) {
    if (auto problem = ownedFolderProblem(workFolder)) return problem;
    const fs::path parent = workFolder.parent_path();
    // The parent gets the same test, since a link there would redirect the whole path. A bare
    // relative name has an empty parent and "/" is its own parent; both skip this step.
    if (!parent.empty() && parent != workFolder) return ownedFolderProblem(parent);
    return std::nullopt;
}

// A name that stays one component inside its folder.
bool isPlainName(std::string_view name) {
    // Names are joined to a folder with `/`, so ".." or "a/b" would land elsewhere and an empty
    // name would mean the folder itself.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Deletes everything inside the open folder; links are removed, never followed. Failures are
// ignored: what cannot be removed stays.
void removeContents(int folderFD, int depth = 0) {
    // Bounds the recursion and the descriptors held open, one per level. Folders below the limit
    // stay, and so do their parents, because a folder that isn't empty can't be removed.
    if (depth > 64) return;
    // `fdopendir` takes over the descriptor it is given and `closedir` closes it. The duplicate
    // keeps `folderFD` usable for the calls relative to it further down.
    const int listFD = ::dup(folderFD);
    if (listFD < 0) return;
    DIR* dir = ::fdopendir(listFD);
    if (!dir) {
        ::close(listFD);
        return;
    }
    // The names are gathered first because deleting entries while `readdir` is running can disturb
    // the listing. It also lets the listing close before the recursion starts.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        struct stat info {};
        if (::fstatat(folderFD, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            // O_NOFOLLOW makes this open fail if the entry has become a link since `fstatat`
            // looked at it.
            FD child(
                ::openat(folderFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child) removeContents(child.get(), depth + 1);
            ::unlinkat(folderFD, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(folderFD, name.c_str(), 0);
        }
    }
}

void removeTree(const fs::path& folder) {
    FD fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    removeContents(fd.get());
    ::rmdir(folder.c_str());
}

// Copies a regular file to a new file `to` (never over an existing one); the size of the copy,
// or nothing. A failed copy leaves nothing behind.
std::optional<std::int64_t> copyNewFile(const fs::path& from, const fs::path& to) {
    FD in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!in) return std::nullopt;
    struct stat info {};
    // The type is asked of the open descriptor, not the path, so the file checked is the file
    // read.
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::optional<std::int64_t> size;
    {
        // O_EXCL lets the first of two sources with the same file name win; the second is left
        // out. The early return must not unlink `to`, which in that case belongs to the earlier
        // copy.
        FD out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return std::nullopt;
        std::vector<char> buffer(256 * 1024);
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            // Zero is the end of the file and a success; a negative count is a read error and
            // fails the copy.
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            if (!writeAll(out.get(),
                          std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
                ok = false;
                break;
            }
        }
        struct stat copied {};
        // The size comes from the finished copy because a source log may grow meanwhile. If it
        // can't be read, 0 still marks the copy as made, since an empty `size` means failure and
        // triggers the unlink.
        if (ok && ::fstat(out.get(), &copied) == 0)
            size = static_cast<std::int64_t>(copied.st_size);
        else if (ok)
            size = 0;
    }
    if (!size) ::unlink(to.c_str());
    return size;
}

std::int64_t sizeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

std::expected<Built, BuildError> buildWith(
    const fs::path& workFolder, std::string_view reportName, const Files& files,
    const std::function<std::string(const std::vector<Entry>&)>& makeSummary) {
    if (!isPlainName(reportName)) return std::unexpected(FileError{EINVAL, workFolder});
    // The order matters: the folder must exist before its ownership can be checked, and must pass
    // that check before anything in it is deleted.
    if (int error = createFolders(workFolder); error != 0)
        return std::unexpected(FileError{error, workFolder});
    if (auto problem = workFolderProblem(workFolder)) return std::unexpected(*problem);
    {
        FD work(::open(workFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Clears earlier archives and any staging tree left by a build that returned early with an
        // error. If an old staging folder of the same name survives, the `mkdir` that follows
        // fails with EEXIST, so old files don't mix with new ones.
        if (work) removeContents(work.get());
    }

    const fs::path staging = workFolder / std::string(reportName);
    if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected(FileError{errno, staging});

    // A map's keys come in ascending order, so "crashes" comes before "logs".
    std::vector<Entry> entries;
    for (const auto& [folder, urls] : files) {
        if (urls.empty()) continue;
        const fs::path subfolder = staging / folder;
        if (!isPlainName(folder)) return std::unexpected(FileError{EINVAL, subfolder});
        if (::mkdir(subfolder.c_str(), 0700) != 0)
            return std::unexpected(FileError{errno, subfolder});
        for (const auto& url : urls) {
            const std::string name = url.filename().string();
            if (!isPlainName(name)) continue;
            // Only copies that succeeded become entries, so a summary made from them describes
            // what the archive really holds.
            if (auto bytes = copyNewFile(url, subfolder / name))
                entries.push_back(Entry{folder, name, *bytes});
        }
    }

    const std::string summary = makeSummary(entries);
    const fs::path summaryPath = staging / "summary.txt";
    {
        FD out(::open(summaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      0600));
        if (!out) return std::unexpected(FileError{errno, summaryPath});
        if (!writeAll(out.get(), summary)) return std::unexpected(FileError{errno, summaryPath});
    }

    // The archive sits beside the staging folder, not in it, so it can't include itself: name "r1"
    // gives "r1/" and "r1.zip".
    const fs::path archive = workFolder / (std::string(reportName) + ".zip");
    if (auto zipped = zipFolder(staging, archive); !zipped)
        return std::unexpected(std::move(zipped.error()));
    removeTree(staging);
    return Built{archive, summary, std::move(entries), sizeOf(archive)};
}

}  // namespace

std::string FileError::description() const {
    return fmt::format("{}（{}）", systemErrorText(code), path.string());
}

std::string ZipFailed::description() const {
    return "zip を作れませんでした（" + reason + "）";
}

// Each alternative of `BuildError` must offer `description()`; a new one without it won't compile.
std::string description(const BuildError& error) {
    return std::visit([](const auto& e) { return e.description(); }, error);
}

std::vector<Candidate> candidates(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view name)>& nameTest) {
    std::vector<Candidate> found;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return found;
    // This descriptor belongs to `dir` and is closed by `closedir`, so it must not be closed
    // separately.
    const int dirFD = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !nameTest(name)) continue;
        struct stat info {};
        // A link into another folder must never be listed, and so never deleted, as a log file.
        if (fstatat(dirFD, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode)) continue;
        found.push_back(Candidate{folder / std::string(name), modificationTime(info),
                                  static_cast<std::int64_t>(info.st_size)});
    }
    closedir(dir);
    return found;
}

std::vector<Candidate> logCandidates(const std::filesystem::path& folder, std::string_view prefix) {
    return candidates(folder, [prefix](std::string_view name) {
        return name.starts_with(prefix) && name.ends_with(".jsonl");
    });
}

bool isRunLogFile(std::string_view name, const std::vector<std::string>& runIDs) {
    if (!name.ends_with(".jsonl")) return false;
    for (const auto& id : runIDs) {
        // The "-" keeps IDs that share a beginning apart: "12" accepts "12.jsonl" and "12-2.jsonl"
        // but not "123.jsonl".
        if (name == id + ".jsonl") return true;
        if (name.starts_with(id + "-")) return true;
    }
    return false;
}

std::vector<Candidate> pick(std::vector<Candidate> candidates, std::int64_t maxFiles,
                            std::int64_t byteBudget) {
    // A stable sort keeps files with equal times in the order they were given.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    std::vector<Candidate> picked;
    std::int64_t total = 0;
    for (auto& candidate : candidates) {
        // This test comes before the exception for the newest file, so a limit of 0 or less picks
        // nothing.
        if (static_cast<std::int64_t>(picked.size()) >= maxFiles) break;
        // Written so that no sum can overflow, whatever the budget.
        const bool fits = total <= byteBudget && candidate.bytes <= byteBudget - total;
        // Skips instead of stopping. With a budget of 100 and sizes 80, 50, 15 from newest to
        // oldest, 80 is taken, 50 skipped and 15 taken, for 95. A newest file of 150 is taken
        // alone, as the total then exceeds the budget.
        if (!picked.empty() && !fits) continue;
        total += candidate.bytes;
        picked.push_back(std::move(candidate));
    }
    return picked;
}

std::expected<Built, BuildError> build(const std::filesystem::path& workFolder,
                                       std::string_view reportName, const Files& files,
                                       std::string_view summary) {
    return buildWith(workFolder, reportName, files,
                     [summary](const std::vector<Entry>&) { return std::string(summary); });
}

std::expected<Built, BuildError> build(const std::filesystem::path& workFolder,
                                       std::string_view reportName, const Files& files,
                                       const SummaryMaker& makeSummary) {
    return buildWith(workFolder, reportName, files, makeSummary);
}

std::expected<std::filesystem::path, BuildError> buildZip(const std::filesystem::path& workFolder,
                                                          std::string_view reportName,
                                                          std::string_view summary,
                                                          const Files& files) {
    auto built = build(workFolder, reportName, files, summary);
    if (!built) return std::unexpected(std::move(built.error()));
    return built->zip;
}

void removeWorkFolder(const std::filesystem::path& workFolder) {
    // A missing folder also ends here, because `lstat` fails on it.
    if (workFolderProblem(workFolder)) return;
    removeTree(workFolder);
}

std::filesystem::path uniqueFolder(const std::filesystem::path& base) {
    unsigned char bytes[16] = {};
    std::size_t filled = 0;
    // `getrandom` can be interrupted or return fewer bytes than asked, so the loop requests the
    // remainder until all 16 are filled.
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    // The masks keep the random low bits and fix the high ones: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string text;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text += fmt::format("{:02X}", bytes[i]);
    }
    return base / text;
}

std::string formattedBytes(std::int64_t bytes) {
    const double value = static_cast<double>(bytes);
    const double magnitude = std::fabs(value);
    if (magnitude < 1e3) return fmt::format("{} バイト", bytes);
    // Each limit lies half a final digit below the next unit, so rounding can't print "1000 KB":
    // 999499 gives "999 KB" and 999500 gives "1.0 MB".
    if (magnitude < 999.5e3) return fmt::format("{:.0f} KB", value / 1e3);
    if (magnitude < 999.95e6) return fmt::format("{:.1f} MB", value / 1e6);
    if (magnitude < 999.995e9) return fmt::format("{:.2f} GB", value / 1e9);
    return fmt::format("{:.2f} TB", value / 1e12);
}

}  // namespace duvela::SupportReport
