#include "DuvelaCommon/RunLogger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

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
        const long magnitude = offset < 0 ? -offset : offset;
        text += fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', magnitude / 3600,
                            magnitude / 60 % 60);
    }
    return text;
}

// Writes all of `data`, resuming after short writes and interruptions; false on an error.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int openLogFile(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Creates the folder and its missing parents, private to the user.
int createFolders(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& component : directory) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    return 0;
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace

std::string RunLogger::FileError::description() const {
    return fmt::format("{}: {}", path.string(), std::strerror(code));
}

std::filesystem::path RunLogger::defaultDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // XDG base directories must be absolute; a relative value is ignored.
    if (state && state[0] == '/') return std::filesystem::path(state) / "duvela" / "logs";
    return std::filesystem::path(homeFolder()) / ".local" / "state" / "duvela" / "logs";
}

RunLogger::RunLogger(std::string runID, std::filesystem::path directory,
                     std::optional<Rotation> rotation, bool echo, State state)
    : runID_(std::move(runID)),
      directory_(std::move(directory)),
      rotation_(std::move(rotation)),
      startNs_(HostClock::nowNs()),
      echo_(echo),
      state_(std::move(state)) {}

RunLogger::~RunLogger() {
    if (state_.fd >= 0) ::close(state_.fd);
}

std::expected<std::shared_ptr<RunLogger>, RunLogger::FileError> RunLogger::create(
    const std::filesystem::path& directory, std::string_view name, bool echo,
    std::optional<Rotation> rotation) {
    if (int error = createFolders(directory); error != 0)
        return std::unexpected(FileError{error, directory});

    const WallTime wall = readWallClock();
    const std::tm& t = wall.local;
    const std::string stamp =
        fmt::format("{}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}", t.tm_year + 1900, t.tm_mon + 1,
                    t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, wall.milliseconds);
    const pid_t pid = ::getpid();
    std::string runID = fmt::format("{}-{}-{}", name, stamp, pid);
    for (int attempt = 2; attempt < 1'000'000; ++attempt) {
        struct stat info {};
        if (::lstat((directory / (runID + ".jsonl")).c_str(), &info) != 0) break;
        runID = fmt::format("{}-{}_{}-{}", name, stamp, attempt, pid);
    }

    const auto url = directory / (runID + ".jsonl");
    const int fd = openLogFile(url);
    if (fd < 0) return std::unexpected(FileError{errno, url});

    State state;
    state.fd = fd;
    state.url = url;
    state.lastOpenedName = url.filename().string();
    auto logger = std::shared_ptr<RunLogger>(
        new RunLogger(std::move(runID), directory, std::move(rotation), echo, std::move(state)));
    if (logger->rotation_) {
        prune(directory, logger->rotation_->keepFiles, logger->rotation_->maxTotalBytes,
              logger->rotation_->prefix, url);
    }
    return logger;
}

std::shared_ptr<RunLogger> RunLogger::disabled(std::string_view name) {
    State state;
    state.url = "/dev/null";
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    return std::shared_ptr<RunLogger>(new RunLogger(fmt::format("{}-disabled-{}", name, ::getpid()),
                                                    temporary, std::nullopt, false,
                                                    std::move(state)));
}

std::string RunLogger::line(std::string_view event, LogFields fields) const {
    const std::uint64_t elapsed = HostClock::nowNs() - startNs_;
    fields.insert_or_assign("event", JSONValue(event));
    fields.insert_or_assign("t", JSONValue(isoTime(readWallClock())));
    fields.insert_or_assign("mono_s", JSONValue(static_cast<double>(elapsed) / 1e9));
    std::string text;
    text.reserve(128);
    JSONValue(std::move(fields)).appendJSON(text);
    text.push_back('\n');
    return text;
}

void RunLogger::log(std::string_view event, LogFields fields) {
    const std::string text = line(event, std::move(fields));
    bool rotated;
    {
        std::lock_guard lock(mutex_);
        rotated = writeLocked(text);
    }
    if (rotated && rotation_) {
        prune(directory_, rotation_->keepFiles, rotation_->maxTotalBytes, rotation_->prefix,
              currentURL());
    }
}

void RunLogger::openPartLocked(const std::string& previousName) {
    const auto url = directory_ / fmt::format("{}-{}.jsonl", runID_, state_.part);
    state_.url = url;
    state_.fd = openLogFile(url);
    const std::string record = line(
        "log_continued", {{"previous", previousName}, {"part", state_.part}, {"run_id", runID_}});
    state_.bytes = static_cast<std::int64_t>(record.size());
    if (state_.fd < 0) {
        state_.retryAfterNs = HostClock::nowNs() + retryIntervalNs;
        return;
    }
    writeAll(state_.fd, record);
    state_.lastOpenedName = url.filename().string();
}

bool RunLogger::writeLocked(const std::string& text) {
    if (state_.closed) return false;
    bool rotated = false;
    if (state_.fd < 0) {
        // A part failed to open (full disk, too many files): try the same part again now and then
        // rather than losing every later line of the run. The disabled logger never has a part.
        if (!rotation_ || state_.part < 2) return false;
        if (static_cast<std::int64_t>(HostClock::nowNs() - state_.retryAfterNs) < 0) return false;
        openPartLocked(state_.lastOpenedName);
        if (state_.fd < 0) return false;
        rotated = true;
    }
    const auto length = static_cast<std::int64_t>(text.size());
    if (rotation_ && state_.bytes >= 1 && state_.bytes + length > rotation_->maxBytesPerFile) {
        ::close(state_.fd);
        state_.fd = -1;
        ++state_.part;
        openPartLocked(state_.lastOpenedName);
        if (state_.fd < 0) return true;
        rotated = true;
    }
    writeAll(state_.fd, text);
    state_.bytes += length;
    return rotated;
}

void RunLogger::echoLine(std::string_view text) const {
    if (!echo_) return;
    std::string out(text);
    out.push_back('\n');
    writeAll(STDERR_FILENO, out);
}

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
    std::lock_guard lock(mutex_);
    return state_.url;
}

std::vector<std::filesystem::path> RunLogger::pruneVictims(
    std::vector<SupportReport::Candidate> candidates, std::int64_t keepFiles,
    std::int64_t maxTotalBytes, const std::optional<std::filesystem::path>& current) {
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
    for (const auto& victim : pruneVictims(SupportReport::logCandidates(directory, prefix),
                                           keepFiles, maxTotalBytes, current))
        ::unlink(victim.c_str());
}

}  // namespace duvela
