/*
 * Names the application's own files and takes them away, one item at a time. The lists come from
 * SupportPaths and are empty when its folder name is unusable. Moving, deleting, removing an empty
 * folder and judging the install each begin with checkOwnItem(), which walks down from home and
 * answers present, absent or a refusal. The caller then looks at the item's own type where that
 * matters, since the walk judges only the folders above it.
 */
#include "Duvela/Support/DuvelaRemoval.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace duvela::DuvelaRemoval {

namespace fs = std::filesystem;

bool isCrashRecord(std::string_view name) {
    static constexpr std::array<std::string_view, 5> extensions = {".ips", ".crash", ".diag",
                                                                   ".hang", ".spin"};
    // Duvela-1970-01-01-000000-42.crash passes; the same name with a small d, or ending in .txt,
    // does not.
    if (!name.starts_with("Duvela")) return false;
    for (const auto extension : extensions)
        if (name.ends_with(extension)) return true;
    return false;
}

std::vector<fs::path> libraryItems(const SupportPaths& paths) {
    if (!paths.hasUsableFolderName()) return {};
    return {paths.cacheFolder(), paths.windowStateFolder(), paths.desktopEntryFile(),
            paths.desktopIconFile()};
}

std::vector<SupportReport::Candidate> crashCandidates(const SupportPaths& paths) {
    if (!paths.hasUsableFolderName()) return {};
    return SupportReport::candidates(paths.crashFolder(), isCrashRecord);
}

std::string Refusal::description() const {
    switch (kind) {
        case Kind::outsideHome:
            return fmt::format("ホームフォルダの外です（{}）", path.string());
        case Kind::unsafeFolder:
            return fmt::format("途中のフォルダが安全ではありません（{}）", path.string());
        case Kind::system:
            return fmt::format("{}（{}）", std::strerror(code), path.string());
    }
    return path.string();
}

std::expected<Presence, Refusal> checkOwnItem(const fs::path& home, const fs::path& item) {
    // Worked out on the text of the paths alone. For home /home/u, the item /home/u/.cache/x gives
    // .cache/x, while /home/v gives ../v and is refused for its first part. An item equal to home
    // gives a single dot and is refused as well.
    const fs::path relative = item.lexically_relative(home);
    if (!home.is_absolute() || !item.is_absolute() || relative.empty() || relative == ".")
        return std::unexpected(Refusal{Refusal::Kind::outsideHome, 0, item});
    for (const auto& part : relative)
        if (part == "." || part == ".." || part.empty())
            return std::unexpected(Refusal{Refusal::Kind::outsideHome, 0, item});
    struct stat info {};
    // stat follows links, so home itself may be a link to a folder; the folders below it are read
    // with lstat and may not be.
    if (::stat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::unexpected(Refusal{Refusal::Kind::unsafeFolder, 0, home});
    fs::path folder = home;
    const fs::path parent = relative.parent_path();
    for (const auto& part : parent) {
        folder /= part;
        if (::lstat(folder.c_str(), &info) != 0) {
            // With a folder on the way missing, the item cannot exist either, so this is an answer
            // and not a refusal.
            if (errno == ENOENT) return Presence::absent;
            return std::unexpected(Refusal{Refusal::Kind::system, errno, folder});
        }
        // lstat reports a link as a link, so a link to a folder fails the folder test here.
        if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
            return std::unexpected(Refusal{Refusal::Kind::unsafeFolder, 0, folder});
    }
    if (::lstat(item.c_str(), &info) != 0) {
        if (errno == ENOENT) return Presence::absent;
        return std::unexpected(Refusal{Refusal::Kind::system, errno, item});
    }
    return Presence::present;
}

std::expected<Moved, MoveFailure> moveOwnItem(platform::Trash& trash, const fs::path& home,
                                              const fs::path& item) {
    const auto checked = checkOwnItem(home, item);
    if (!checked) return std::unexpected(MoveFailure{checked.error().description()});
    if (*checked == Presence::absent) return Moved::absent;
    // The item's type is not asked for: a file, a folder or a link may go to the trash, unlike in
    // deleteOwnFile().
    auto moved = trash.moveToTrash(item);
    if (!moved) return std::unexpected(MoveFailure{moved.error().description()});
    return Moved::moved;
}

std::expected<void, MoveFailure> deleteOwnFile(const fs::path& home, const fs::path& file) {
    const auto checked = checkOwnItem(home, file);
    if (!checked) return std::unexpected(MoveFailure{checked.error().description()});
    if (*checked == Presence::absent) return {};
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(
            MoveFailure{fmt::format("ファイルではありません（{}）", file.string())});
    // A file that went away since the check counts as deleted.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(
            MoveFailure{fmt::format("{}（{}）", std::strerror(errno), file.string())});
    return {};
}

void removeOwnFolderIfEmpty(const fs::path& home, const fs::path& folder) {
    const auto checked = checkOwnItem(home, folder);
    if (!checked || *checked == Presence::absent) return;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    ::rmdir(folder.c_str());  // fails, and leaves it, when anything is inside
}

bool isRemovableInstall(const SupportPaths& paths,
                        const std::function<bool(const fs::path&)>& verified) {
    const fs::path folder = paths.installFolder();
    const auto checked = checkOwnItem(paths.home, folder);
    if (!checked || *checked == Presence::absent) return false;
    struct stat info {};
    // The walk checked the owner of the folders above the install, not of the install itself, so
    // its type and owner are tested here.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    // An empty verifier means no: without one the install is not removable.
    return verified && verified(folder);
}

}  // namespace duvela::DuvelaRemoval
