#include "Duvela/Support/MoveToApplications.h"

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Platform/Bundle/BundleSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

namespace duvela {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int code, const fs::path& path) {
    return fmt::format("{}（{}）", std::strerror(code), path.string());
}

// The names a copy is made of: the listed files, and the signature files where the copy has them.
std::vector<std::string> namesToCopy(const std::vector<std::string>& files) {
    auto names = files;
    names.emplace_back(platform::BundleSignature::manifestName);
    names.emplace_back(platform::BundleSignature::signatureName);
    return names;
}

// Copies a file's bytes and mode; a short write (a full disk) is an error.
std::expected<void, std::string> copyFile(const fs::path& from, const fs::path& to, mode_t mode) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return std::unexpected(errnoText(errno, from));
    const int out =
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        return std::unexpected(errnoText(code, to));
    }
    char buffer[64 * 1024];
    std::expected<void, std::string> result;
    while (result) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            result = std::unexpected(errnoText(errno, from));
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                result = std::unexpected(errnoText(w < 0 ? errno : ENOSPC, to));
                break;
            }
            done += w;
        }
    }
    if (result && ::fsync(out) != 0) result = std::unexpected(errnoText(errno, to));
    if (::close(out) != 0 && result) result = std::unexpected(errnoText(errno, to));
    ::close(in);
    return result;
}

// Regular files and folders only: a copy holding a link or anything else would not verify.
std::expected<void, std::string> copyTree(const fs::path& from, const fs::path& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return std::unexpected(errnoText(errno, from));
    if (S_ISREG(info.st_mode)) return copyFile(from, to, info.st_mode);
    if (!S_ISDIR(info.st_mode)) return std::unexpected(errnoText(EINVAL, from));
    if (::mkdir(to.c_str(), 0755) != 0) return std::unexpected(errnoText(errno, to));
    std::error_code error;
    for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
        auto copied = copyTree(it->path(), to / it->path().filename());
        if (!copied) return copied;
    }
    if (error) return std::unexpected(errnoText(error.value(), from));
    return {};
}

// The named files of `from` into a new folder `to`; a name `from` lacks is left out.
std::expected<void, std::string> copyFiles(const fs::path& from, const fs::path& to,
                                           const std::vector<std::string>& files) {
    if (::mkdir(to.c_str(), 0755) != 0) return std::unexpected(errnoText(errno, to));
    for (const auto& name : namesToCopy(files)) {
        struct stat info {};
        if (::lstat((from / name).c_str(), &info) != 0 && errno == ENOENT) continue;
        if (auto copied = copyTree(from / name, to / name); !copied) return copied;
    }
    return {};
}

// The staged copy's name: the install's, hidden, "swap-" and 16 hexadecimal digits of its own. A
// swap cut off (the process ended mid-copy) leaves a folder of exactly this form, which the next
// start removes; nothing else is ever given such a name. (Older copies staged without "swap-" and
// sent their old copy to the trash under that name: what a person puts back from such a record is
// theirs, and stays.)
constexpr std::string_view stagedKind = "swap-";

fs::path hiddenSibling(const fs::path& destination, std::string_view kind = stagedKind) {
    std::random_device random;
    return destination.parent_path() / fmt::format(".{}-{}{:08x}{:08x}",
                                                   destination.filename().string(), kind, random(),
                                                   random());
}

bool isStagedName(const std::string& name, const std::string& installName) {
    const std::string prefix = "." + installName + "-" + std::string(stagedKind);
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
    if (!left || !right) return false;
    std::vector<char> x(16 * 1024), y(16 * 1024);
    for (;;) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        const auto n = left.gcount();
        if (n != right.gcount() ||
            std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0)
            return false;
        if (left.eof() || right.eof()) return left.eof() && right.eof();
        if (!left || !right) return false;
    }
}

}  // namespace

bool holdsSameFiles(const fs::path& copy, const fs::path& source,
                    const std::vector<std::string>& files) {
    std::error_code error;
    std::size_t carried = 0;
    for (const auto& name : namesToCopy(files)) {
        const auto original = fs::symlink_status(source / name, error);
        const auto copied = fs::symlink_status(copy / name, error);
        if (!fs::exists(original)) {
            if (fs::exists(copied)) return false;
            continue;
        }
        if (!fs::is_regular_file(original) || !fs::is_regular_file(copied) ||
            !sameBytes(source / name, copy / name))
            return false;
        ++carried;
    }
    // Nothing beside them: a copy is exactly the files carried.
    std::size_t held = 0;
    for (fs::directory_iterator it(copy, error), end; !error && it != end; it.increment(error))
        ++held;
    return !error && carried > 0 && held == carried;
}

std::int64_t bundleBuild(const fs::path& copy) {
    return std::max<std::int64_t>(CopyChecks::bundleBuild(copy), 0);
}

ApplicationsProbe inspectApplicationsCopy(const fs::path& destination, const fs::path& source,
                                          const Verifier& verified) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(destination, error))) return ApplicationsProbe{};
    const CopyBuild installed{CopyChecks::buildInfo(destination).version, bundleBuild(destination)};
    const CopyBuild running{CopyChecks::buildInfo(source).version, bundleBuild(source)};
    return {true, verified && verified(destination), installed.build < running.build, installed,
            running};
}

std::expected<MoveResult, std::string> installIntoApplications(
    bool copy, bool exists, const fs::path& destination, const fs::path& source,
    const Verifier& verified, platform::Trash& trash, RefusedTrash refused,
    const std::vector<std::string>& files) {
    if (!copy) return MoveResult{verified && verified(destination), 0};
    std::error_code error;
    fs::create_directories(destination.parent_path(), error);
    if (error) return std::unexpected(errnoText(error.value(), destination.parent_path()));
    const fs::path staged = hiddenSibling(destination);
    const auto discard = [&] { fs::remove_all(staged, error); };
    auto copied = files.empty() ? copyTree(source, staged) : copyFiles(source, staged, files);
    if (!copied) {
        discard();
        return std::unexpected(copied.error());
    }
    if (!verified || !verified(staged)) {
        discard();
        return MoveResult{false, 0};
    }
    if (!exists) {
        // RENAME_NOREPLACE: a copy that appeared meanwhile is not overwritten.
        if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, destination.c_str(),
                      1U /* RENAME_NOREPLACE */) != 0) {
            const int code = errno;
            discard();
            return std::unexpected(errnoText(code, destination));
        }
        return MoveResult{true, 0};
    }
    // One step: the new copy takes the place, the old one takes the staged name.
    if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, destination.c_str(),
                  2U /* RENAME_EXCHANGE */) != 0) {
        const int code = errno;
        discard();
        return std::unexpected(errnoText(code, destination));
    }
    // The old copy is the person's to put back: the trash records it under its own name and place,
    // where putting it back returns it.
    const auto trashed = trash.moveToTrashAs(staged, destination);
    if (trashed) return MoveResult{true, 0};
    // Kept hidden beside, it is under a name the start's clean-up of cut-off swaps leaves alone.
    const auto keepBeside = [&] {
        const auto kept = hiddenSibling(destination, "previous-");
        std::error_code renameError;
        fs::rename(staged, kept, renameError);
        return renameError ? staged : kept;
    };
    if (refused == RefusedTrash::keepBeside) {
        keepBeside();
        return MoveResult{true, 0};
    }
    const std::string why = fmt::format("the trash refused the copy in place: {}（{}）",
                                        trashed.error().description(), destination.string());
    // The same step back: the old copy returns to its place, the new one (this copy's files, still
    // at `source`) is dropped.
    if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, destination.c_str(),
                  2U /* RENAME_EXCHANGE */) != 0) {
        const int code = errno;
        return std::unexpected(fmt::format("{}; the old copy is kept at {}: {}", why,
                                           keepBeside().string(), std::strerror(code)));
    }
    discard();
    return std::unexpected(why);
}

void removeUnfinishedSwaps(const fs::path& destination) {
    const std::string installName = destination.filename().string();
    std::error_code error;
    for (fs::directory_iterator it(destination.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (isStagedName(it->path().filename().string(), installName) &&
            fs::is_directory(fs::symlink_status(it->path(), ignored)))
            fs::remove_all(it->path(), ignored);
    }
}

MoveToApplications::Question MoveToApplications::replaceQuestion(const ApplicationsProbe& probe,
                                                                 bool signedBuild) {
    const auto& installed = probe.installed;
    const auto& running = probe.running;
    // A copy without readable build information is neither older nor newer that anyone knows.
    const bool known = installed.build > 0 && running.build > 0;
    std::string informative;
    if (signedBuild && !probe.sameSigner)
        informative =
            "「~/Applications」の Duvela は、この Duvela と署名が違います。ゴミ箱へ移し、"
            "このバージョンを入れます。";
    else if (known && installed.build < running.build)
        informative =
            "古いバージョンの Duvela をゴミ箱へ移し、"
            "このバージョンを「~/Applications」に入れます。";
    else if (known && installed.build > running.build)
        informative =
            "「~/Applications」の Duvela は、このバージョンより新しいバージョンです。ゴミ箱へ移し、"
            "このバージョンを入れます。";
    else if (known && installed.version && installed.version == running.version)
        informative =
            "「~/Applications」の Duvela は、この Duvela と同じバージョンの別のビルドです。"
            "ゴミ箱へ移し、このビルドを入れます。";
    else
        informative =
            "「~/Applications」の Duvela は、この Duvela とは別のビルドです。ゴミ箱へ移し、"
            "このビルドを入れます。";
    return {"「~/Applications」の Duvela を置き換えますか？",
            std::move(informative),
            {"置き換える", "キャンセル"}};
}

std::shared_ptr<MoveToApplications> MoveToApplications::make(Services services) {
    return std::shared_ptr<MoveToApplications>(new MoveToApplications(std::move(services)));
}

void MoveToApplications::log(std::string_view event, LogFields fields) {
    if (services_.logger) services_.logger->log(event, std::move(fields));
}

void MoveToApplications::setMoving(bool value) {
    moving_ = value;
    if (services_.setMoving) services_.setMoving(value);
}

void MoveToApplications::moveToApplications() {
    if (moving_ || (services_.blocked && services_.blocked())) return;
    setMoving(true);
    auto self = shared_from_this();
    services_.work->post([self] {
        const auto probe = inspectApplicationsCopy(
            self->services_.destination, self->services_.source, self->services_.verified);
        self->services_.main->post([self, probe] { self->decide(probe); });
    });
}

void MoveToApplications::clearUnfinishedSwaps() {
    services_.work->post(
        [destination = services_.destination] { removeUnfinishedSwaps(destination); });
}

void MoveToApplications::decide(ApplicationsProbe probe) {
    if (probe.exists && (!probe.sameSigner || probe.older)) {
        auto self = shared_from_this();
        services_.ask(replaceQuestion(probe, services_.signedBuild), [self](std::size_t chosen) {
            if (chosen == 0)
                self->install(true, true);
            else
                self->setMoving(false);
        });
        return;
    }
    install(!probe.exists, probe.exists);
}

void MoveToApplications::install(bool copy, bool exists) {
    auto self = shared_from_this();
    services_.work->post([self, copy, exists] {
        auto result = installIntoApplications(copy, exists, self->services_.destination,
                                              self->services_.source, self->services_.verified,
                                              *self->services_.trash, RefusedTrash::putBack,
                                              self->services_.files);
        self->services_.main->post([self, result] { self->outcome(result); });
    });
}

void MoveToApplications::outcome(std::expected<MoveResult, std::string> result) {
    if (!result) {
        log("move_to_applications_failed", {{"error", result.error()}});
        if (services_.markFailed) services_.markFailed();
        setMoving(false);
        return;
    }
    log("move_to_applications", {{"build", bundleBuild(services_.destination)},
                                 {"quarantine_cleared", result->quarantineCleared},
                                 {"signature_ok", result->signatureOK}});
    if (result->signatureOK) {
        if (services_.storeMovedAt) services_.storeMovedAt();
        if (services_.relaunch) services_.relaunch(services_.destination);
    } else if (services_.markFailed) {
        services_.markFailed();
    }
    setMoving(false);
}

LaunchAtLoginOutcome setLaunchAtLogin(platform::LoginItem& item, bool on,
                                      bool runningFromMisplacedCopy, RunLogger* logger) {
    if (on && runningFromMisplacedCopy) return {};
    const auto changed = on ? item.enable() : item.disable();
    if (changed) return {true, std::nullopt};
    if (logger) logger->log("login_item_error", {{"error", changed.error().description()}});
    return {true, "変えられませんでした（" + changed.error().description() + "）"};
}

}  // namespace duvela
