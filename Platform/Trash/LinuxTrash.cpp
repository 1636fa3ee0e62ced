/*
 * Moves an item into the home trash by making its info file first and renaming the item second.
 * The two public move calls differ only in whether a place is given, and both end in move(), which
 * resolves the path, prepares the folders, writes the text from infoText() and tries names from
 * candidate() until one is free in both info/ and files/. The info file acts as the reservation of
 * a name, so it must exist before the rename and is unlinked again when the rename fails. Failures
 * come back as a TrashError, with the errno kept for system ones.
 */
#include "Platform/Trash/LinuxTrash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace duvela::platform {

namespace {

// Bounds the search for a free name: the plain name, then the suffixes .2 to .1000.
constexpr int maxNameAttempts = 1000;

std::unexpected<TrashError> failure(TrashError::Kind kind, int code = 0) {
    return std::unexpected(TrashError{kind, code});
}

// A folder of the trash, made private when it is new; one that exists must be a real folder of
// this user, so that a planted link cannot send items elsewhere.
std::expected<void, TrashError> trashFolder(const std::filesystem::path& path) {
    // EEXIST is no failure here, but it does not tell what exists, so the checks below run for new
    // and old folders alike.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return failure(TrashError::Kind::system, errno);
    struct stat facts {};
    // lstat rather than stat: a symbolic link is reported as a link and so fails the S_ISDIR test,
    // even when it points to a folder.
    if (::lstat(path.c_str(), &facts) != 0) return failure(TrashError::Kind::system, errno);
    if (!S_ISDIR(facts.st_mode) || facts.st_uid != ::geteuid())
        return failure(TrashError::Kind::unsafeTrash);
    return {};
}

// Encodes byte by byte, so a multi-byte character becomes several escapes. Slashes stay readable
// as separators. A space, 0x20, gives digits[2] and digits[0], so "a b" becomes "a%20b".
std::string percentEncoded(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : path) {
        // Where char is signed, a byte above 0x7F would be negative and index outside digits; the
        // unsigned value keeps both halves within 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '/' || c == '-' || c == '_' || c == '.' ||
            c == '~') {
            text += c;
        } else {
            text += '%';
            text += digits[byte >> 4];
            text += digits[byte & 0x0F];
        }
    }
    return text;
}

// A write may take only part of the text, so the rest is offered again until nothing is left.
// Empty text succeeds without a write.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// "name", "name.2", "name.3", ... keeping a file's extension at the end ("a.txt", "a.2.txt").
std::string candidate(const std::string& name, int attempt) {
    if (attempt == 1) return name;
    const auto dot = name.rfind('.');
    const std::string suffix = "." + std::to_string(attempt);
    // A name without a dot, or whose only dot leads it, has no extension to keep: ".profile"
    // becomes ".profile.2". Only the last dot counts otherwise, so "a.tar.gz" becomes
    // "a.tar.2.gz".
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace

LinuxTrash::LinuxTrash(std::optional<std::filesystem::path> dataHome,
                       std::function<std::time_t()> now)
    : now_(std::move(now)) {
    // A relative data folder is treated like a missing one, since it would move with the working
    // directory; trash_ stays empty and move() then answers noDataFolder.
    if (dataHome && dataHome->is_absolute()) trash_ = *dataHome / "Trash";
}

std::optional<std::filesystem::path> LinuxTrash::dataHomeFromEnvironment() {
    // Testing the first character turns down empty and relative values together, and the search
    // goes on to HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return std::filesystem::path(data);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

std::string LinuxTrash::infoText(const std::filesystem::path& path, std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char date[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions; January is month 0 and
    // prints as 01.
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return "[Trash Info]\nPath=" + percentEncoded(path.string()) + "\nDeletionDate=" + date + "\n";
}

std::expected<std::filesystem::path, TrashError> LinuxTrash::moveToTrash(
    const std::filesystem::path& item) {
    return move(item, std::nullopt);
}

std::expected<std::filesystem::path, TrashError> LinuxTrash::moveToTrashAs(
    const std::filesystem::path& item, const std::filesystem::path& place) {
    return move(item, place);
}

std::expected<std::filesystem::path, TrashError> LinuxTrash::move(
    const std::filesystem::path& item, const std::optional<std::filesystem::path>& place) {
    if (!trash_) return failure(TrashError::Kind::noDataFolder);
    // The item's own name stays as given; only the folders above it are resolved, so a link is
    // trashed as itself.
    auto given = item;
    while (given.has_relative_path() && given.filename().empty()) given = given.parent_path();
    // A trailing slash has been dropped by now, so "a/b/" gives "b". The root has no relative
    // part, which ends the loop with an empty name that is refused next.
    const std::string name = given.filename().string();
    if (name.empty() || name == "." || name == "..") return failure(TrashError::Kind::invalidPath);
    std::error_code error;
    // canonical needs the folder to exist, so a missing parent already ends as notFound. A bare
    // name has an empty parent path and is looked up in the working directory.
    const auto parent = std::filesystem::canonical(
        given.parent_path().empty() ? std::filesystem::path(".") : given.parent_path(), error);
    if (error)
        return failure(
            error.value() == ENOENT ? TrashError::Kind::notFound : TrashError::Kind::system,
            error.value());
    const auto source = parent / name;
    struct stat facts {};
    // lstat looks at the item itself, so a link whose target is gone can still be trashed.
    if (::lstat(source.c_str(), &facts) != 0)
        return failure(errno == ENOENT ? TrashError::Kind::notFound : TrashError::Kind::system,
                       errno);

    // Only the folders above the trash are made here; the trash and its two subfolders go through
    // trashFolder(), which sets and checks them.
    std::filesystem::create_directories(trash_->parent_path(), error);
    if (error) return failure(TrashError::Kind::system, error.value());
    const auto files = *trash_ / "files";
    const auto info = *trash_ / "info";
    // The order matters: mkdir makes one level at a time, so the trash folder must come before
    // files and info.
    for (const auto& folder : {*trash_, files, info})
        if (auto made = trashFolder(folder); !made) return std::unexpected(made.error());
    struct stat trashFacts {};
    if (::lstat(files.c_str(), &trashFacts) != 0) return failure(TrashError::Kind::system, errno);
    // Compared before anything is written to info/, so the usual cross-device case leaves no trace
    // there. The rename below can still report EXDEV.
    if (trashFacts.st_dev != facts.st_dev) return failure(TrashError::Kind::otherFileSystem);

    // Where a restore puts it back, and the name it shows under.
    std::filesystem::path recorded = source;
    if (place) {
        auto given = *place;
        while (given.has_relative_path() && given.filename().empty()) given = given.parent_path();
        const auto placeName = given.filename();
        if (placeName.empty() || placeName == "." || placeName == "..")
            return failure(TrashError::Kind::invalidPath);
        // Unlike the item's own parent, the folders of the place need not exist any more;
        // weakly_canonical resolves the part that does and keeps the rest.
        const auto placeParent = std::filesystem::weakly_canonical(
            given.parent_path().empty() ? std::filesystem::path(".") : given.parent_path(), error);
        if (error) return failure(TrashError::Kind::system, error.value());
        recorded = placeParent / placeName;
    }
    // Taken from the recorded path, so an item moved under a temporary name shows in the trash
    // under the name of its place.
    const std::string shownName = recorded.filename().string();
    const std::string text = infoText(recorded, now_());
    for (int attempt = 1; attempt <= maxNameAttempts; ++attempt) {
        const std::string chosen = candidate(shownName, attempt);
        const auto infoPath = info / (chosen + ".trashinfo");
        // O_EXCL makes creation the test for a free name: of two programs trying the same one, a
        // single one succeeds and the other sees EEXIST.
        const int fd =
            ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return failure(TrashError::Kind::system, errno);
        }
        const bool written = writeAll(fd, text);
        // Saved at once, because close and unlink may change errno.
        const int writeError = errno;
        // close comes first in the condition so that it runs whether or not the write succeeded;
        // it can also report a write error that came late.
        if (::close(fd) != 0 || !written) {
            ::unlink(infoPath.c_str());
            return failure(TrashError::Kind::system, written ? EIO : writeError);
        }
        const auto target = files / chosen;
        // RENAME_NOREPLACE fails with EEXIST instead of replacing an item already in files/.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        const int code = errno;
        ::unlink(infoPath.c_str());
        // A name taken in files/ without its info file (left by another program): try the next.
        if (code == EEXIST) continue;
        if (code == EXDEV) return failure(TrashError::Kind::otherFileSystem);
        return failure(TrashError::Kind::system, code);
    }
    // All the candidate names were taken.
    return failure(TrashError::Kind::system, EEXIST);
}

}  // namespace duvela::platform
