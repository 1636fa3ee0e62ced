// The rules of the self-removal over the file system, without state: which files are the
// application's, and the one way an item of it leaves: checked, then moved to the trash.
//
// Only a fixed list of the application's own paths under HOME is ever touched. Every folder on
// the way down from HOME must be a real folder of the user (a link on the way could lead anywhere),
// the item itself is looked at without following links (a link is moved, never its target), and
// nothing is ever deleted recursively: items go to the trash, from where the person can put them
// back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Duvela/Support/SupportPaths.h"
#include "DuvelaCommon/SupportReport.h"
#include "Platform/Trash/Trash.h"

namespace duvela::DuvelaRemoval {

// Starts with "Duvela" and ends with ".ips", ".crash", ".diag", ".hang" or ".spin"; both tests
// are case-sensitive.
bool isCrashRecord(std::string_view name);

// The caches, the saved window state, the launcher entry and its icon, in this order; none when
// the folder name is unusable.
std::vector<std::filesystem::path> libraryItems(const SupportPaths& paths);

// The regular files directly in the crash folder that pass `isCrashRecord`.
std::vector<SupportReport::Candidate> crashCandidates(const SupportPaths& paths);

struct Refusal {
    enum class Kind {
        outsideHome,   // not strictly below HOME, or a "." / ".." component
        unsafeFolder,  // a folder on the way is a link, not a folder, or not the user's
        system,        // lstat failed; `code` is the errno
    };
    Kind kind = Kind::system;
    int code = 0;
    std::filesystem::path path;
    std::string description() const;
};

enum class Presence { absent, present };

// Whether `item` may be touched: strictly below `home`, every folder between them a real folder
// owned by the user. Answers whether the item itself exists (looked at without following links).
std::expected<Presence, Refusal> checkOwnItem(const std::filesystem::path& home,
                                              const std::filesystem::path& item);

enum class Moved { moved, absent };
struct MoveFailure {
    std::string description;
};

// Checks the item, then moves it to the trash. An absent item is no failure.
std::expected<Moved, MoveFailure> moveOwnItem(platform::Trash& trash,
                                              const std::filesystem::path& home,
                                              const std::filesystem::path& item);

// Unlinks a regular file of the application (the settings); an absent one is no failure. Refuses
// anything that is not a regular file.
std::expected<void, MoveFailure> deleteOwnFile(const std::filesystem::path& home,
                                               const std::filesystem::path& file);

// Removes an empty folder of the application; leaves a folder with anything in it.
void removeOwnFolderIfEmpty(const std::filesystem::path& home, const std::filesystem::path& folder);

// The per-user install, when it is one that may be moved: a real folder of the user at
// `paths.installFolder()` (not a link) that `verified` accepts (an intact, signed copy).
bool isRemovableInstall(const SupportPaths& paths,
                        const std::function<bool(const std::filesystem::path&)>& verified);

}  // namespace duvela::DuvelaRemoval
