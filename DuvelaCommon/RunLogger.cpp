/*
 * Writes a run's events as JSON lines into a private folder, continuing in numbered parts when
 * rotation is on. log() builds a line with prepare(), then takes the mutex, under which
 * writeLocked() stamps the time and appends. Methods ending in Locked need that mutex held, since
 * they share state_: the open file, its byte count and the failure flags. A failed write does not
 * reach the caller; lost lines are counted and reported by a later record. create() opens the
 * first file, and old files are pruned after the mutex is released.
 */
#include "DuvelaCommon/RunLogger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "DuvelaBase/WriteAll.h"
#include "DuvelaCommon/HostClock.h"

namespace duvela {

namespace {

constexpr std::uint64_t retryIntervalNs = 1'000'000'000;

struct WallTime {
    std::tm local{};
    int milliseconds = 0;
};

WallTime readWallClock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    WallTime wall;
    localtime_r(&ts.tv_sec, &wall.local);
    const auto ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    // The second modulo keeps the value within 0 to 999 for a clock before 1970: -1 ms gives -1,
    // then 999.
    wall.milliseconds = static_cast<int>(((ms % 1000) + 1000) % 1000);
    return wall;
}

std::string isoTime(const WallTime& wall) {
    const std::tm& t = wall.local;
    std::string text =
        fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", t.tm_year + 1900,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, wall.milliseconds);
    const long offset = t.tm_gmtoff;
    if (offset == 0) {
        text.push_back('Z');
    } else {
        // Working on the magnitude keeps the sign out of hours and minutes: -12600 seconds gives
        // "-0330".
        const long magnitude = offset < 0 ? -offset : offset;
        text += fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', magnitude / 3600,
                            magnitude / 60 % 60);
    }
    return text;
}

// Creates a file that did not exist, never through a link.
int createLogFile(int directoryFD, const std::string& name) {
    // O_APPEND puts each write at the current end of the file, so a line written after ftruncate
    // starts at the cut and leaves no gap. Opening relative to the folder's descriptor keeps later
    // parts in the same folder even if its path is renamed.
    return ::openat(directoryFD, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
}

// Creates the folder and its missing parents, then opens it; it must be a folder of this user,
// and it is made private to the user. The open folder, or the error.
std::expected<int, int> openFolder(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& component : directory) {
        partial /= component;
        // EEXIST is also reported for something that is not a folder; the open with O_DIRECTORY
        // below then refuses it.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    // The checks and the mode change work on the open descriptor, so they apply to the very folder
    // that is returned, whatever happens to the path meanwhile.
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISDIR(info.st_mode)) {
        error = ENOTDIR;
    } else if (info.st_uid != ::geteuid()) {
        error = EPERM;
    } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}

// No limit and an unreadable limit both become the largest value, so the comparison with it needs
// no special case.
std::uint64_t readFileSizeLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// A part whose name is taken by something else is passed over, up to this many in a row.
constexpr int maxTakenNames = 16;

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace

std::string RunLogger::FileError::description() const {
    return fmt::format("{}: {}", path.string(), std::strerror(code));
}

// Uses XDG_STATE_HOME when it is absolute, otherwise .local/state under the home folder. Nothing
// is created here.
std::filesystem::path RunLogger::defaultDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // XDG base directories must be absolute; a relative value is ignored.
    if (state && state[0] == '/') return std::filesystem::path(state) / "duvela" / "logs";
    return std::filesystem::path(homeFolder()) / ".local" / "state" / "duvela" / "logs";
}

// Takes ownership of both descriptors, the folder's and the one in state. startNs_ is the zero
// point of the "mono_s" field.
RunLogger::RunLogger(std::string runID, std::filesystem::path directory, int directoryFD,
                     std::optional<Rotation> rotation, bool echo, State state)
    : runID_(std::move(runID)),
      directory_(std::move(directory)),
      directoryFD_(directoryFD),
      rotation_(std::move(rotation)),
      startNs_(HostClock::nowNs()),
      echo_(echo),
      state_(std::move(state)) {}

RunLogger::~RunLogger() {
    if (state_.fd >= 0) ::close(state_.fd);
    if (directoryFD_ >= 0) ::close(directoryFD_);
}

std::expected<std::shared_ptr<RunLogger>, RunLogger::FileError> RunLogger::create(
    const std::filesystem::path& directory, std::string_view name, bool echo,
    std::optional<Rotation> rotation) {
    const auto folder = openFolder(directory);
    if (!folder) return std::unexpected(FileError{folder.error(), directory});

    const WallTime wall = readWallClock();
    const std::tm& t = wall.local;
    const std::string stamp =
        fmt::format("{}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}", t.tm_year + 1900, t.tm_mon + 1,
                    t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, wall.milliseconds);
    const pid_t pid = ::getpid();
    // The file is created exclusively, so a name already taken (by an earlier run, or by anything
    // planted there) moves on to the next attempt number.
    std::string runID = fmt::format("{}-{}-{}", name, stamp, pid);
    int fd = -1;
    // The first name has no attempt number, so the second one tried carries "_2". An error other
    // than EEXIST ends the loop, as another name would not help.
    for (int attempt = 2;; ++attempt) {
        fd = createLogFile(*folder, runID + ".jsonl");
        if (fd >= 0 || errno != EEXIST || attempt >= 1'000'000) break;
        runID = fmt::format("{}-{}_{}-{}", name, stamp, attempt, pid);
    }
    const auto url = directory / (runID + ".jsonl");
    if (fd < 0) {
        // Saved before close(), which may change errno.
        const int error = errno;
        ::close(*folder);
        return std::unexpected(FileError{error, url});
    }

    State state;
    state.fd = fd;
    state.url = url;
    state.lastOpenedName = url.filename().string();
    state.fileSizeLimit = readFileSizeLimit();
    auto logger = std::shared_ptr<RunLogger>(new RunLogger(
        std::move(runID), directory, *folder, std::move(rotation), echo, std::move(state)));
    // Pruning comes after the new file exists, so that file counts towards the limits; passing its
    // path keeps it from being removed. Without rotation, old files are left alone.
    if (logger->rotation_) {
        prune(directory, logger->rotation_->keepFiles, logger->rotation_->maxTotalBytes,
              logger->rotation_->prefix, url);
    }
    return logger;
}

// Has neither a descriptor nor rotation, so writeLocked() returns at once and callers can log
// without testing for a logger.
std::shared_ptr<RunLogger> RunLogger::disabled(std::string_view name) {
    State state;
    state.url = "/dev/null";
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    return std::shared_ptr<RunLogger>(new RunLogger(fmt::format("{}-disabled-{}", name, ::getpid()),
                                                    temporary, -1, std::nullopt, false,
                                                    std::move(state)));
}

RunLogger::PreparedLine RunLogger::prepare(std::string_view event, LogFields fields) {
    // These three replace fields of the same name given by the caller.
    fields.insert_or_assign("event", JSONValue(event));
    fields.insert_or_assign("mono_s", JSONValue());
    fields.insert_or_assign("t", JSONValue());
    PreparedLine line;
    line.text.reserve(128);
    line.text.push_back('{');
    bool first = true;
    // stamped() copies the text up to monoAt, then up to timeAt, so "mono_s" has to come before
    // "t" in this loop.
    for (const auto& [key, value] : fields) {
        if (!first) line.text.push_back(',');
        first = false;
        JSONValue::appendQuoted(key, line.text);
        line.text.push_back(':');
        // The values of "mono_s" and "t" are left out, and only their positions are kept, so that
        // the times can be filled in at the moment of writing.
        if (key == "mono_s") {
            line.monoAt = line.text.size();
        } else if (key == "t") {
            line.timeAt = line.text.size();
        } else {
            value.appendJSON(line.text);
        }
    }
    line.text.append("}\n");
    return line;
}

std::string RunLogger::stamped(const PreparedLine& line, SecondText& cache) const {
    const std::uint64_t elapsed = HostClock::nowNs() - startNs_;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Local time is worked out again only when the second changes; lines within one second reuse
    // the cached text around the milliseconds.
    if (now.tv_sec != cache.second) {
        WallTime wall;
        const time_t seconds = now.tv_sec;
        localtime_r(&seconds, &wall.local);
        const std::string text = isoTime(wall);
        // isoTime ends the seconds with ".000"; the milliseconds are written per line.
        const auto dot = text.find('.');
        cache.second = now.tv_sec;
        // A text ending in "05.000+0900" is split into a date ending in "05." and the offset
        // "+0900".
        cache.date = text.substr(0, dot + 1);
        cache.offset = text.substr(dot + 4);
    }
    const auto milliseconds = static_cast<int>(now.tv_nsec / 1'000'000);

    std::string text;
    text.reserve(line.text.size() + 64);
    text.append(line.text, 0, line.monoAt);
    appendShortestDouble(static_cast<double>(elapsed) / 1e9, text);
    text.append(line.text, line.monoAt, line.timeAt - line.monoAt);
    text.push_back('"');
    text.append(cache.date);
    // Writes three digits with leading zeros: 7 ms becomes "007".
    text.push_back(static_cast<char>('0' + milliseconds / 100));
    text.push_back(static_cast<char>('0' + milliseconds / 10 % 10));
    text.push_back(static_cast<char>('0' + milliseconds % 10));
    text.append(cache.offset);
    text.push_back('"');
    text.append(line.text, line.timeAt);
    return text;
}

std::string RunLogger::line(std::string_view event, LogFields fields) const {
    // Uses a cache of its own, because the one in state_ belongs to the mutex, which is not taken
    // here.
    SecondText cache;
    return stamped(prepare(event, std::move(fields)), cache);
}

void RunLogger::log(std::string_view event, LogFields fields) {
    // Building the line is the costly part and happens outside the lock; only the stamp and the
    // write happen under it, so that the file is in time order.
    const PreparedLine prepared = prepare(event, std::move(fields));
    bool rotated;
    {
        std::lock_guard lock(mutex_);
        rotated = writeLocked(prepared);
    }
    // Stays outside the locked block: currentURL() takes the mutex itself, and other threads can
    // go on logging while files are listed and deleted.
    if (rotated && rotation_) {
        prune(directory_, rotation_->keepFiles, rotation_->maxTotalBytes, rotation_->prefix,
              currentURL());
    }
}

// Expects no file to be open, as it overwrites the descriptor. On failure the descriptor stays
// negative and a time for the next attempt is set.
void RunLogger::openPartLocked() {
    // A name already taken cannot be one of this run's parts: it was planted or left there, so the
    // part takes the next number instead of writing into it.
    for (int taken = 0;; ++taken) {
        const auto name = fmt::format("{}-{}.jsonl", runID_, state_.part);
        state_.url = directory_ / name;
        state_.fd = createLogFile(directoryFD_, name);
        if (state_.fd >= 0 || errno != EEXIST || taken + 1 >= maxTakenNames) break;
        ++state_.part;
    }
    state_.bytes = 0;
    state_.damaged = false;
    if (state_.fd < 0) {
        state_.retryAfterNs = HostClock::nowNs() + retryIntervalNs;
        return;
    }
    // The new part must begin with a "log_continued" record, which appendLocked() writes before
    // the first ordinary line.
    state_.continuationOwed = true;
}

void RunLogger::rotateLocked() {
    ::close(state_.fd);
    state_.fd = -1;
    // From here on the part number is at least 2, which is how writeLocked() tells a part that
    // failed to open from a logger that never rotated.
    ++state_.part;
    openPartLocked();
}

// With 900 bytes written, a 200-byte line and a limit of 1000, the end at 1100 is over, so the
// limit is read again before the line is refused.
bool RunLogger::beyondFileSizeLimitLocked(std::int64_t length) {
    const auto end = static_cast<std::uint64_t>(state_.bytes + length);
    if (end <= state_.fileSizeLimit) return false;
    // Writing past the limit would raise SIGXFSZ; the limit may have been raised since.
    state_.fileSizeLimit = readFileSizeLimit();
    return end > state_.fileSizeLimit;
}

// Appends the whole text or reports failure. state_.bytes counts complete lines only, so it is
// also the length to cut back to after a partial write.
bool RunLogger::writeWholeLocked(const std::string& text) {
    const auto length = static_cast<std::int64_t>(text.size());
    // Part of an earlier line is still at the end of the file. Until it is cut off, nothing may be
    // written, or the new line would be joined to it.
    if (state_.damaged) {
        if (::ftruncate(state_.fd, state_.bytes) != 0) return false;
        state_.damaged = false;
    }
    if (beyondFileSizeLimitLocked(length)) return false;
    ssize_t n;
    do {
        n = ::write(state_.fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n == length) {
        state_.bytes += length;
        return true;
    }
    // A write to a file is short only when the disk or the file-size limit ran out, and the rest
    // would fail too: cut the line off so the next one starts on a line of its own.
    if (n > 0 && ::ftruncate(state_.fd, state_.bytes) != 0) state_.damaged = true;
    return false;
}

bool RunLogger::appendLocked(const PreparedLine& line, bool& rotated) {
    // One more attempt to remove the partial line; if it works, the file can be kept and no
    // rotation is needed for this reason.
    if (state_.damaged && rotation_ && ::ftruncate(state_.fd, state_.bytes) == 0)
        state_.damaged = false;
    std::string text = stamped(line, state_.secondText);
    const auto length = static_cast<std::int64_t>(text.size());
    // An empty file is never full, so a line longer than the maximum is still written instead of
    // causing one rotation after another. With a maximum of 1000 and 900 bytes written, a 150-byte
    // line moves to the next part.
    const bool full =
        state_.bytes >= 1 && ((rotation_ && state_.bytes + length > rotation_->maxBytesPerFile) ||
                              beyondFileSizeLimitLocked(length));
    if (rotation_ && (full || state_.damaged)) {
        rotateLocked();
        rotated = true;
    }
    if (state_.fd < 0) return false;
    if (state_.continuationOwed) {
        const std::string record = stamped(
            prepare(
                "log_continued",
                {{"previous", state_.lastOpenedName}, {"part", state_.part}, {"run_id", runID_}}),
            state_.secondText);
        // On failure the record stays owed, so the next line tries it again first.
        if (!writeWholeLocked(record)) return false;
        state_.continuationOwed = false;
        // Changed only once the record is written, so "previous" names a file that did receive its
        // opening.
        state_.lastOpenedName = state_.url.filename().string();
        // Stamped again, since the first stamp is older than the record just written and would
        // break the time order.
        text = stamped(line, state_.secondText);
    }
    return writeWholeLocked(text);
}

// Returns whether a new part was started, which tells log() to prune; it does not say whether the
// line was written.
bool RunLogger::writeLocked(const PreparedLine& line) {
    if (state_.closed) return false;
    // The disabled logger never has a file; neither has a logger without rotation once closed.
    if (state_.fd < 0 && (!rotation_ || state_.part < 2)) return false;
    bool rotated = false;
    if (state_.fd < 0) {
        // A part failed to open (full disk, too many files): try again now and then rather than
        // losing every later line of the run.
        if (static_cast<std::int64_t>(HostClock::nowNs() - state_.retryAfterNs) < 0) {
            ++state_.lostLines;
            return false;
        }
        openPartLocked();
        if (state_.fd < 0) {
            ++state_.lostLines;
            return false;
        }
        rotated = true;
    }
    if (state_.lostLines > 0) {
        // The gap is reported before the current line, so the record stands where the lines are
        // missing. If it cannot be written, the current line joins the count and is not tried.
        const PreparedLine lost = prepare("log_lines_lost", {{"count", state_.lostLines}});
        if (!appendLocked(lost, rotated)) {
            ++state_.lostLines;
            return rotated;
        }
        state_.lostLines = 0;
    }
    if (!appendLocked(line, rotated)) ++state_.lostLines;
    return rotated;
}

void RunLogger::echoLine(std::string_view text) const {
    if (!echo_) return;
    // Text and newline are put into one buffer, so that they go out in a single writeAll() call.
    std::string out(text);
    out.push_back('\n');
    writeAll(STDERR_FILENO, out);
}

// Syncs the file before closing it. The descriptor is set to -1 so that the destructor does not
// close it again, and the closed flag stops later lines from opening a new part. A second call
// does nothing more.
void RunLogger::close() {
    std::lock_guard lock(mutex_);
    if (state_.fd >= 0) {
        ::fsync(state_.fd);
        ::close(state_.fd);
        state_.fd = -1;
    }
    state_.closed = true;
}

std::filesystem::path RunLogger::currentURL() const {
    // Rotation changes the path, so it is copied under the mutex.
    std::lock_guard lock(mutex_);
    return state_.url;
}

// Goes from newest to oldest, and once one file does not fit, older ones go as well, even small
// ones. With a total of 100 and sizes 60, 50 and 10, only the 60 is kept, although the 10 would
// still fit.
std::vector<std::filesystem::path> RunLogger::pruneVictims(
    std::vector<SupportReport::Candidate> candidates, std::int64_t keepFiles,
    std::int64_t maxTotalBytes, const std::optional<std::filesystem::path>& current) {
    // Makes paths comparable as text, so a relative and an absolute spelling of the same file
    // match. Symbolic links are not resolved.
    const auto standard = [](const std::filesystem::path& p) {
        std::error_code error;
        auto absolute = std::filesystem::absolute(p, error);
        return (error ? p : absolute).lexically_normal();
    };
    const std::optional<std::filesystem::path> currentPath =
        current ? std::optional(standard(*current)) : std::nullopt;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.modified > b.modified; });
    std::vector<std::filesystem::path> victims;
    std::int64_t kept = 0;
    std::int64_t total = 0;
    bool removing = false;
    for (const auto& candidate : candidates) {
        // The file being written is kept whatever the limits say, but its size and count still use
        // them up for the files after it.
        if (currentPath && standard(candidate.url) == *currentPath) {
            ++kept;
            total += candidate.bytes;
        } else if (!removing && kept < keepFiles && total + candidate.bytes <= maxTotalBytes) {
            ++kept;
            total += candidate.bytes;
        } else {
            victims.push_back(candidate.url);
            removing = true;
        }
    }
    return victims;
}

void RunLogger::prune(const std::filesystem::path& directory, std::int64_t keepFiles,
                      std::int64_t maxTotalBytes, std::string_view prefix,
                      const std::optional<std::filesystem::path>& current) {
    // The result of unlink is ignored, so a file that is already gone or cannot be deleted does
    // not stop the removal of the others.
    for (const auto& victim : pruneVictims(SupportReport::logCandidates(directory, prefix),
                                           keepFiles, maxTotalBytes, current))
        ::unlink(victim.c_str());
}

}  // namespace duvela
