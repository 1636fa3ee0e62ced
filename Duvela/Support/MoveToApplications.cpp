#include "Duvela/Support/MoveToApplications.h"

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Support/UpdateFrontEnd.h"
#include "DuvelaBase/SystemErrorText.h"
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

using Kind = MoveFailureNote::Kind;

// A copy's failure: the system's error number and the file it concerns.
struct CopyError {
    int code = 0;
    fs::path file;
};
using Copied = std::expected<void, CopyError>;

std::unexpected<CopyError> copyError(int code, const fs::path& file) {
    return std::unexpected(CopyError{code, file});
}

// The names a copy is made of: the listed files, and the signature files where the copy has them.
std::vector<std::string> namesToCopy(const std::vector<std::string>& files) {
    auto names = files;
    names.emplace_back(platform::BundleSignature::manifestName);
    names.emplace_back(platform::BundleSignature::signatureName);
    return names;
}

// A folder of the install, readable and searchable by all whatever the umask.
Copied makeFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0755) != 0 || ::chmod(folder.c_str(), 0755) != 0)
        return copyError(errno, folder);
    return {};
}

// Copies a file's bytes; a short write (a full disk) is an error. The copy is a program (0755)
// where the original runs at all, else data (0644), whatever the umask and the original's other
// bits.
Copied copyFile(const fs::path& from, const fs::path& to, mode_t mode) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return copyError(errno, from);
    const mode_t installed = (mode & 0111) != 0 ? 0755 : 0644;
    const int out =
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, installed);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        return copyError(code, to);
    }
    Copied result;
    if (::fchmod(out, installed) != 0) result = copyError(errno, to);
    char buffer[64 * 1024];
    while (result) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            result = copyError(errno, from);
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                result = copyError(w < 0 ? errno : ENOSPC, to);
                break;
            }
            done += w;
        }
    }
    if (result && ::fsync(out) != 0) result = copyError(errno, to);
    if (::close(out) != 0 && result) result = copyError(errno, to);
    ::close(in);
    return result;
}

// Regular files and folders only: a copy holding a link or anything else would not verify.
Copied copyTree(const fs::path& from, const fs::path& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return copyError(errno, from);
    if (S_ISREG(info.st_mode)) return copyFile(from, to, info.st_mode);
    if (!S_ISDIR(info.st_mode)) return copyError(EINVAL, from);
    if (auto made = makeFolder(to); !made) return made;
    std::error_code error;
    for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
        auto copied = copyTree(it->path(), to / it->path().filename());
        if (!copied) return copied;
    }
    if (error) return copyError(error.value(), from);
    return {};
}

// The named files of `from` into a new folder `to`; a name `from` lacks is left out.
Copied copyFiles(const fs::path& from, const fs::path& to, const std::vector<std::string>& files) {
    if (auto made = makeFolder(to); !made) return made;
    for (const auto& name : namesToCopy(files)) {
        struct stat info {};
        if (::lstat((from / name).c_str(), &info) != 0 && errno == ENOENT) continue;
        if (auto copied = copyTree(from / name, to / name); !copied) return copied;
    }
    return {};
}

// Hidden siblings of the install, each named ".<install>-<kind><16 hexadecimal digits>", and what
// the start's clean-up does with each:
//   "swap-"      a new copy being staged, or one being dropped: removed;
//   "replaced-"  the copy the install held, on its way to the trash: sent there as the install;
//   "previous-"  an old copy an update kept because the trash refused it: left alone.
// Nothing else is ever given such a name. (Older copies staged without a kind and sent their old
// copy to the trash under that name: what a person puts back from such a record is theirs, and
// stays.)
constexpr std::string_view stagedKind = "swap-";
constexpr std::string_view replacedKind = "replaced-";
constexpr std::string_view keptKind = "previous-";

fs::path hiddenSibling(const fs::path& destination, std::string_view kind) {
    std::random_device random;
    return destination.parent_path() / fmt::format(".{}-{}{:08x}{:08x}",
                                                   destination.filename().string(), kind, random(),
                                                   random());
}

bool isSiblingName(const std::string& name, const std::string& installName, std::string_view kind) {
    const std::string prefix = "." + installName + "-" + std::string(kind);
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 0, or the errno of the failed rename.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                     1U /* RENAME_NOREPLACE */) == 0
               ? 0
               : errno;
}

int exchange(const fs::path& a, const fs::path& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                     2U /* RENAME_EXCHANGE */) == 0
               ? 0
               : errno;
}

void removeQuietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// A new copy that is not wanted after all leaves a name the clean-up would trash for one it
// removes before its files go, so a stop half-way through is finished by the next start.
void dropNewCopy(const fs::path& folder, const fs::path& destination) {
    const fs::path dropped = hiddenSibling(destination, stagedKind);
    removeQuietly(renameNoReplace(folder, dropped) == 0 ? dropped : folder);
}

// A file of the copy being made beside the install, named as the person will know it: inside the
// install.
fs::path asInstalled(const fs::path& file, const fs::path& staged, const fs::path& destination) {
    const auto relative = file.lexically_relative(staged);
    if (relative.empty() || *relative.begin() == "..") return file;
    return relative == "." ? destination : destination / relative;
}

std::string trashReason(const platform::TrashError& error) {
    using TrashKind = platform::TrashError::Kind;
    switch (error.kind) {
        case TrashKind::noDataFolder:
            return "ゴミ箱の場所が分かりません";
        case TrashKind::notFound:
            return systemErrorText(ENOENT);
        case TrashKind::invalidPath:
            return systemErrorText(EINVAL);
        case TrashKind::otherFileSystem:
            return "ゴミ箱とは別のディスクにあります";
        case TrashKind::unsafeTrash:
            return "ゴミ箱のフォルダがこのユーザー専用ではありません";
        case TrashKind::system:
            break;
    }
    return systemErrorText(error.code);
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

std::string MoveFailure::description() const {
    std::string what;
    switch (kind) {
        case Kind::folder:
            what = "「~/Applications」を作れません";
            break;
        case Kind::copy:
            what = "コピーできません";
            break;
        case Kind::place:
            what = "「~/Applications」に置けません";
            break;
        case Kind::copyNotVerified:
        case Kind::installNotVerified:
            what = "確かめられません";
            break;
        case Kind::trashRefused:
            what = "ゴミ箱へ移せず、元の場所に戻しました";
            break;
        case Kind::keptAside:
            what = "ゴミ箱へ移せず、元の場所にも戻せませんでした";
            break;
    }
    std::string text = what;
    if (!reason.empty()) text += "：" + reason;
    if (!file.empty()) text += "（" + file.string() + "）";
    if (!keptAt.empty()) text += "。元の Duvela は " + keptAt.string();
    return text;
}

std::expected<MoveResult, MoveFailure> installIntoApplications(
    bool copy, bool exists, const fs::path& destination, const fs::path& source,
    const Verifier& verified, platform::Trash& trash, RefusedTrash refused,
    const std::vector<std::string>& files, const std::function<void(SwapStep)>& passed) {
    if (!copy) return MoveResult{verified && verified(destination), 0};
    const auto pass = [&](SwapStep step) {
        if (passed) passed(step);
    };
    const auto failure = [](Kind kind, std::string reason, fs::path file, fs::path keptAt = {}) {
        return std::unexpected(
            MoveFailure{kind, std::move(reason), std::move(file), std::move(keptAt)});
    };
    std::error_code error;
    fs::create_directories(destination.parent_path(), error);
    if (error) return failure(Kind::folder, systemErrorText(error), destination.parent_path());
    const fs::path staged = hiddenSibling(destination, stagedKind);
    auto copied = files.empty() ? copyTree(source, staged) : copyFiles(source, staged, files);
    if (!copied) {
        removeQuietly(staged);
        return failure(Kind::copy, systemErrorText(copied.error().code),
                       asInstalled(copied.error().file, staged, destination));
    }
    if (!verified || !verified(staged)) {
        removeQuietly(staged);
        return MoveResult{false, 0};
    }
    pass(SwapStep::staged);
    if (!exists) {
        // A copy that appeared meanwhile is not overwritten.
        if (const int code = renameNoReplace(staged, destination)) {
            removeQuietly(staged);
            return failure(Kind::place, systemErrorText(code), destination);
        }
        return MoveResult{true, 0};
    }
    // The new copy first takes the name the old one will carry; then one step swaps the two, so
    // the install is never missing, and from then on the old copy sits under a name the next
    // start sends to the trash. (A stop between the two sends the new copy there instead: nothing
    // is lost, the old copy is still in place and this one where it was.)
    const fs::path outgoing = hiddenSibling(destination, replacedKind);
    if (const int code = renameNoReplace(staged, outgoing)) {
        removeQuietly(staged);
        return failure(Kind::place, systemErrorText(code), destination);
    }
    pass(SwapStep::named);
    if (const int code = exchange(outgoing, destination)) {
        dropNewCopy(outgoing, destination);
        return failure(Kind::place, systemErrorText(code), destination);
    }
    pass(SwapStep::exchanged);
    // The old copy is the person's to put back: the trash records it under its own name and place,
    // where putting it back returns it.
    const auto trashed = trash.moveToTrashAs(outgoing, destination);
    if (trashed) return MoveResult{true, 0};
    // Kept hidden beside, it is under a name the start's clean-up leaves alone.
    const auto keepBeside = [&] {
        const auto kept = hiddenSibling(destination, keptKind);
        return renameNoReplace(outgoing, kept) == 0 ? kept : outgoing;
    };
    if (refused == RefusedTrash::keepBeside) {
        keepBeside();
        return MoveResult{true, 0};
    }
    // The same step back: the old copy returns to its place, the new one (this copy's files, still
    // at `source`) is dropped.
    const std::string why = trashReason(trashed.error());
    if (exchange(outgoing, destination) != 0)
        return failure(Kind::keptAside, why, destination, keepBeside());
    pass(SwapStep::putBack);
    dropNewCopy(outgoing, destination);
    return failure(Kind::trashRefused, why, destination);
}

void clearUnfinishedSwaps(const fs::path& destination, platform::Trash& trash) {
    const std::string installName = destination.filename().string();
    std::vector<fs::path> staged, replaced;
    std::error_code error;
    for (fs::directory_iterator it(destination.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (!fs::is_directory(fs::symlink_status(it->path(), ignored))) continue;
        const auto name = it->path().filename().string();
        if (isSiblingName(name, installName, stagedKind)) staged.push_back(it->path());
        if (isSiblingName(name, installName, replacedKind)) replaced.push_back(it->path());
    }
    for (const auto& folder : staged) removeQuietly(folder);
    // One the trash refuses stays where it is, and is tried again at the next start.
    for (const auto& folder : replaced) (void)trash.moveToTrashAs(folder, destination);
}

MoveToApplications::Question MoveToApplications::replaceQuestion(const ApplicationsProbe& probe,
                                                                 bool signedBuild) {
    const auto& installed = probe.installed;
    const auto& running = probe.running;
    // The copy in place against this one, by version; none where either version is missing or not
    // a release number that differs from the other.
    std::optional<std::strong_ordering> order;
    if (installed.version && running.version) {
        order = compareVersions(*installed.version, *running.version);
        if (!order && *installed.version == *running.version) order = std::strong_ordering::equal;
    }
    std::string informative;
    if (signedBuild && !probe.sameSigner)
        informative =
            "「~/Applications」の Duvela は、この Duvela と署名が違います。ゴミ箱へ移し、"
            "このバージョンを入れます。";
    else if (order == std::strong_ordering::less)
        informative =
            "古いバージョンの Duvela をゴミ箱へ移し、"
            "このバージョンを「~/Applications」に入れます。";
    else if (order == std::strong_ordering::greater)
        informative =
            "「~/Applications」の Duvela は、このバージョンより新しいバージョンです。ゴミ箱へ移し、"
            "このバージョンを入れます。";
    else if (order == std::strong_ordering::equal)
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
    if (!services_.trash) return;
    services_.work->post([destination = services_.destination, trash = services_.trash] {
        ::duvela::clearUnfinishedSwaps(destination, *trash);
    });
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
        self->services_.main->post(
            [self, result, copy, exists] { self->outcome(result, copy, exists); });
    });
}

void MoveToApplications::outcome(std::expected<MoveResult, MoveFailure> result, bool copied,
                                 bool existed) {
    MoveFailureNote note;
    note.running = services_.source.string();
    if (existed) note.previous = services_.destination.string();
    if (!result) {
        log("move_to_applications_failed", {{"error", result.error().description()}});
        note.kind = result.error().kind;
        note.reason = result.error().reason;
        note.file = result.error().file.string();
        if (!result.error().keptAt.empty()) note.previous = result.error().keptAt.string();
        fail(std::move(note));
        return;
    }
    log("move_to_applications", {{"build", bundleBuild(services_.destination)},
                                 {"quarantine_cleared", result->quarantineCleared},
                                 {"signature_ok", result->signatureOK}});
    if (result->signatureOK) {
        if (services_.storeMovedAt) services_.storeMovedAt();
        if (services_.relaunch) services_.relaunch(services_.destination);
        setMoving(false);
        return;
    }
    note.kind = copied ? Kind::copyNotVerified : Kind::installNotVerified;
    fail(std::move(note));
}

void MoveToApplications::fail(MoveFailureNote note) {
    if (services_.markFailed) services_.markFailed(note);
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
