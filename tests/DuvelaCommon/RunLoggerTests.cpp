/*
 * Checks a JSON-lines run log on a real file system: record format, rotation into numbered parts,
 * pruning, taken names, and failing opens and writes. Tests log through a logger, then read the
 * files back, often following a running index that exposes lost or reordered lines. Conditions
 * that need process-wide limits or a private mount are set up in a forked child, whose exit code
 * names the step that failed; the parent then inspects the files left on disk. Fixture tests run
 * on a manual clock, so elapsed time moves only when a test moves it.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DuvelaCommon/RunLogger.h"
#include "Platform/Runtime/ManualClock.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A last line without a newline is still returned, so a torn write at the end of a file shows up
// as a line. A file that cannot be opened gives an empty list.
std::vector<std::string> readLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<json> parseLines(const fs::path& path) {
    std::vector<json> lines;
    for (const auto& line : readLines(path)) {
        // Parsing runs with exceptions off: a broken line gives a discarded value and a recorded
        // failure, and the remaining lines are still read.
        auto parsed = json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// Runs `body` in a child process (for process-wide limits and a mount namespace of its own) and
// returns the child's wait status; the child exits with what `body` returns.
template <class Body>
int inChildProcess(Body body) {
    const pid_t pid = fork();
    // `_exit` keeps the child from returning into the test runner and from running destructors of
    // objects it shares by copy with the parent. A gtest failure recorded in the child would not
    // reach the parent, so bodies report through their return value instead.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    // Directory iteration has no defined order; sorting lets callers compare against a fixed list.
    std::sort(files.begin(), files.end());
    return files;
}

// The defaults for file count and total size are far above what most callers write, so for them
// only the size of a single part matters.
RunLogger::Rotation smallRotation(std::int64_t maxBytes, std::int64_t keep = 100,
                                  std::int64_t total = 1'000'000'000) {
    return RunLogger::Rotation{maxBytes, keep, total, "duvela-mac-"};
}

// Whether `text` matches `shape`, where each 'D' stands for one decimal digit.
bool hasShape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters because `isdigit` is undefined for negative `char` values, which bytes
        // of non-ASCII text can be.
        if (shape[i] == 'D' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i])
            return false;
    }
    return true;
}

class RunLoggerTest : public ::testing::Test {
  protected:
    testing::TemporaryDirectory temp;
    // Fixed "mono_s" values give lines of known length.
    platform::ManualClock clock;
    // Members are destroyed in reverse order, so the clock exists before it is installed and
    // outlives its installation.
    platform::ScopedClockSource installed{clock};
};

TEST_F(RunLoggerTest, WritesOneJSONObjectPerLineWithTheFixedKeys) {
    auto logger = RunLogger::create(temp.path() / "a" / "logs", "duvela-mac", false, std::nullopt);
    ASSERT_TRUE(logger.has_value()) << logger.error().description();
    auto& log = **logger;
    EXPECT_TRUE(hasShape(log.runID(), "duvela-mac-DDDDDDDD-DDDDDD.DDD-" + std::to_string(getpid())))
        << log.runID();
    // The expected "mono_s" of 1.5 is this advance of 1,500,000,000 ns in seconds.
    clock.waitUntil(clock.nowNs() + 1'500'000'000);
    // Three of the caller's keys collide with the fixed ones, and the logger's own values must
    // win: "event" is "probe", "mono_s" is a number and "t" is a timestamp. The other keys are
    // merged in and sorted.
    log.log("probe", {{"event", "caller"}, {"t", 1}, {"mono_s", "x"}, {"zeta", 2}, {"count", 3}});
    const auto lines = readLines(log.currentURL());
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = R"({"count":3,"event":"probe","mono_s":1.5,"t":")";
    const std::string suffix = R"(","zeta":2})";
    ASSERT_TRUE(lines[0].starts_with(prefix) && lines[0].ends_with(suffix)) << lines[0];
    const auto t = lines[0].substr(prefix.size(), lines[0].size() - prefix.size() - suffix.size());
    // The zone is written as "Z" or as a four-digit offset, depending on the time zone of the
    // machine.
    EXPECT_TRUE(hasShape(t, "DDDD-DD-DDTDD:DD:DD.DDDZ") ||
                hasShape(t, "DDDD-DD-DDTDD:DD:DD.DDD+DDDD") ||
                hasShape(t, "DDDD-DD-DDTDD:DD:DD.DDD-DDDD"))
        << t;

    struct stat info {};
    ASSERT_EQ(stat(log.currentURL().c_str(), &info), 0);
    // Only the owner may read the file or enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((temp.path() / "a" / "logs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    log.close();
    log.log("after close");
    EXPECT_EQ(readLines(log.currentURL()).size(), 1u);
}

TEST_F(RunLoggerTest, RotatesAtTheByteLimitWithAContinuationRecord) {
    const std::string filler(40, 'x');
    auto probe = RunLogger::disabled("duvela-mac");
    // A disabled logger can still format a line, so it serves to measure one. The length holds for
    // the real logger because the manual clock stands still and the timestamp has a fixed width.
    const auto lineLength = static_cast<std::int64_t>(probe->line("e", {{"f", filler}}).size());
    // Two lines fill a part exactly; the third goes to part 2.
    auto logger =
        RunLogger::create(temp.path(), "duvela-mac", false, smallRotation(2 * lineLength));
    ASSERT_TRUE(logger.has_value());
    auto& log = **logger;
    const auto first = log.currentURL();
    log.log("e", {{"f", filler}});
    log.log("e", {{"f", filler}});
    // Reaching the limit exactly does not rotate. The change of part comes with the next line, the
    // one that would pass the limit.
    EXPECT_EQ(log.currentURL(), first);
    log.log("e", {{"f", filler}});
    const auto second = log.currentURL();
    EXPECT_EQ(second.filename().string(), log.runID() + "-2.jsonl");
    EXPECT_EQ(readLines(first).size(), 2u);

    const auto lines = readLines(second);
    ASSERT_EQ(lines.size(), 2u);
    const auto record = json::parse(lines[0]);
    EXPECT_EQ(record["event"], "log_continued");
    EXPECT_EQ(record["previous"], first.filename().string());
    EXPECT_EQ(record["part"], 2);
    EXPECT_EQ(record["run_id"], log.runID());

    // A line longer than the limit is written whole into an empty part... and the part counts
    // from the continuation record, so this one rotates at once.
    const std::string huge(500, 'y');
    log.log("huge", {{"f", huge}});
    EXPECT_EQ(log.currentURL().filename().string(), log.runID() + "-3.jsonl");
    log.log("next");
    EXPECT_EQ(log.currentURL().filename().string(), log.runID() + "-4.jsonl");
    // Index 1, because the continuation record is at index 0 of every part after the first.
    EXPECT_EQ(json::parse(readLines(temp.path() / (log.runID() + "-3.jsonl"))[1])["f"], huge);
}

TEST_F(RunLoggerTest, SecondLoggerInTheSameMillisecondGetsAnAttemptNumber) {
    // The clash needs three creations within one millisecond, which a busy machine may miss, hence
    // the repeated rounds.
    for (int round = 0; round < 50; ++round) {
        testing::TemporaryDirectory folder;
        std::vector<std::string> ids;
        std::vector<std::shared_ptr<RunLogger>> keep;
        for (int i = 0; i < 3; ++i) {
            auto logger = RunLogger::create(folder.path(), "duvela-mac", false, std::nullopt);
            ASSERT_TRUE(logger.has_value());
            ids.push_back((*logger)->runID());
            keep.push_back(*logger);
        }
        const auto pid = "-" + std::to_string(getpid());
        // Cutting the process ID off the first run ID leaves the part up to the millisecond. The
        // attempt number goes between the two, as in "stem_2-4711". If the third ID begins with
        // this stem, the second, made in between, is expected to as well.
        const auto stem = ids[0].substr(0, ids[0].size() - pid.size());
        if (ids[2].rfind(stem, 0) != 0) continue;  // the millisecond changed in between
        EXPECT_EQ(ids[1], stem + "_2" + pid);
        EXPECT_EQ(ids[2], stem + "_3" + pid);
        return;
    }
    GTEST_SKIP() << "no three loggers were created within one millisecond";
}

TEST_F(RunLoggerTest, RetriesTheNextPartAtMostOnceASecondAndCountsTheLinesLostMeanwhile) {
    auto logger = RunLogger::create(temp.path(), "duvela-mac", false, smallRotation(400));
    ASSERT_TRUE(logger.has_value());
    auto& log = **logger;
    const auto next = temp.path() / (log.runID() + "-2.jsonl");
    // The child runs out of file descriptors, so the next part cannot be opened.
    const int status = inChildProcess([&] {
        // One line of this size leaves no room below 400 bytes, so the next line needs a new part.
        log.log("one", {{"filler", std::string(350, 'x')}});
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        // Only the soft limit drops to 0. New opens then fail while descriptors already open keep
        // working, and the untouched hard limit allows the soft one to be raised again.
        rlimit none{0, saved.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 2;
        log.log("lost");
        if (setrlimit(RLIMIT_NOFILE, &saved) != 0) return 2;
        // Descriptors are available again, but the manual clock has not moved since the failed
        // attempt, so no new attempt may be made and this line is lost too.
        log.log("too soon");
        if (fs::exists(next)) return 3;
        // One full second is enough; the retry itself happens inside the next call to `log`.
        clock.waitUntil(clock.nowNs() + 1'000'000'000);
        log.log("back");
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto lines = parseLines(next);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "log_continued");
    EXPECT_EQ(lines[0]["previous"], log.runID() + ".jsonl");
    EXPECT_EQ(lines[0]["part"], 2);
    EXPECT_EQ(lines[1]["event"], "log_lines_lost");
    // The two are "lost" and "too soon". Their count stands after the continuation record and
    // before the first line that gets through.
    EXPECT_EQ(lines[1]["count"], 2);
    EXPECT_EQ(lines[2]["event"], "back");
}

TEST_F(RunLoggerTest, NeverWritesThroughANameThatIsAlreadyTaken) {
    auto logger = RunLogger::create(temp.path(), "duvela-mac", false, smallRotation(400));
    ASSERT_TRUE(logger.has_value());
    auto& log = **logger;
    const auto part = [&](int n) {
        return temp.path() / fmt::format("{}-{}.jsonl", log.runID(), n);
    };
    std::ofstream(temp.path() / "victim") << "keep\n";
    fs::create_symlink(temp.path() / "victim", part(2));
    // A dangling link is the subtle case: `exists` follows it and reports false, and an ordinary
    // creating open would make the target. The check on "missing" below shows that neither
    // happened.
    fs::create_symlink(temp.path() / "missing", part(3));
    std::ofstream(part(4)) << "left\n";

    // Fills part 1, so that "two" has to look for a new part and step over the taken names 2, 3
    // and 4.
    log.log("one", {{"filler", std::string(350, 'x')}});
    log.log("two");
    EXPECT_EQ(readLines(temp.path() / "victim"), std::vector<std::string>{"keep"});
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));
    EXPECT_EQ(readLines(part(4)), std::vector<std::string>{"left"});
    EXPECT_EQ(log.currentURL(), part(5));
    const auto lines = parseLines(part(5));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "log_continued");
    EXPECT_EQ(lines[0]["previous"], log.runID() + ".jsonl");
    // The part number follows the name that was finally free, while "previous" still names part 1,
    // the last file really written.
    EXPECT_EQ(lines[0]["part"], 5);
    EXPECT_EQ(lines[1]["event"], "two");
}

TEST_F(RunLoggerTest, MakesItsFolderPrivateAndRefusesAFolderOfAnotherUser) {
    const auto folder = temp.path() / "logs";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    // The folder already exists with wider permissions, so creating a logger has to tighten them
    // and not merely rely on the mode given to a new folder.
    ASSERT_TRUE(RunLogger::create(folder, "duvela-mac", false, std::nullopt).has_value());
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));

    if (geteuid() != 0) GTEST_SKIP() << "only root can give the folder to another user";
    ASSERT_EQ(chown(folder.c_str(), 12345, 12345), 0);
    // Root could write here regardless of the owner, so the error must come from comparing owners,
    // not from a failed write.
    auto refused = RunLogger::create(folder, "duvela-mac", false, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EPERM);
}

// Lines i = 0, 1, ... `total` - 1 of one writer, each whole or missing, where every missing line
// is counted by a "log_lines_lost" line before the next line that made it.
void expectWholeLinesAndCountsOfTheLost(const std::vector<json>& lines, int total) {
    int written = 0;
    int lost = 0;
    for (const auto& line : lines) {
        if (line["event"] == "log_lines_lost") {
            lost += line["count"].get<int>();
        } else {
            ASSERT_EQ(line["event"], "line");
            ASSERT_EQ(line["i"], written + lost);
            ++written;
        }
    }
    EXPECT_GT(lost, 0) << "nothing was lost";
    EXPECT_EQ(written + lost, total);
    // The run must end with a real line; otherwise losses at the end could remain unreported.
    EXPECT_EQ(lines.back()["i"], total - 1);
}

TEST_F(RunLoggerTest, AFullDiskLosesWholeLinesOnlyAndCountsThem) {
    const auto disk = temp.path() / "disk";
    const auto copy = temp.path() / "copy.jsonl";
    fs::create_directory(disk);
    const std::string filler(200, 'x');
    // A 64 KiB filesystem of the child's own, filled with lines, then given some space back.
    const int status = inChildProcess([&] {
        // Making the mounts private keeps the new tmpfs from spreading to the parent. Exit code 77
        // means the machine forbids this setup, which the parent turns into a skip.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 77;
        // Takes up 8 KiB that is freed later, so that writing can succeed again after the disk has
        // been full.
        std::ofstream(disk / "spare") << std::string(8192, 's');
        auto logger = RunLogger::create(disk / "logs", "duvela-mac", false, std::nullopt);
        if (!logger) return 2;
        // 400 lines of more than 200 bytes each need over 80,000 bytes, while the disk holds
        // 65,536, so some of them must fail.
        for (int i = 0; i < 400; ++i) (*logger)->log("line", {{"i", i}, {"f", filler}});
        fs::remove(disk / "spare");
        for (int i = 400; i < 410; ++i) (*logger)->log("line", {{"i", i}, {"f", filler}});
        // The parent cannot see the child's mount, so the log is copied out before the child ends
        // and the mount goes with it.
        fs::copy_file((*logger)->currentURL(), copy);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "this machine does not let the test mount a small filesystem";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    expectWholeLinesAndCountsOfTheLost(parseLines(copy), 410);
}

TEST_F(RunLoggerTest, AFileSizeLimitCutsNoLineAndEndsNoProcess) {
    constexpr std::int64_t limit = 20'000;
    const std::string filler(200, 'x');
    // The child keeps the default action of SIGXFSZ, which ends a process that writes at the limit.
    const int status = inChildProcess([&] {
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        // Lowers only the soft limit, which the child can raise back later without privileges.
        rlimit low{static_cast<rlim_t>(limit), saved.rlim_max};
        if (setrlimit(RLIMIT_FSIZE, &low) != 0) return 2;
        auto plain = RunLogger::create(temp.path() / "plain", "duvela-mac", false, std::nullopt);
        // The rotation limit of 1,000,000 bytes lies far above the file size limit, so it is the
        // latter that forces new parts here.
        auto parts =
            RunLogger::create(temp.path() / "parts", "duvela-mac", false, smallRotation(1'000'000));
        if (!plain || !parts) return 3;
        // 200 lines of over 200 bytes come to more than 40,000 bytes per logger, about twice what
        // one file may hold.
        for (int i = 0; i < 200; ++i) {
            (*plain)->log("line", {{"i", i}, {"f", filler}});
            (*parts)->log("line", {{"i", i}, {"f", filler}});
        }
        if (setrlimit(RLIMIT_FSIZE, &saved) != 0) return 2;
        // With the limit lifted, the logger without rotation can write its loss count and then
        // these two lines, which the check below needs as its end.
        for (int i = 200; i < 202; ++i) (*plain)->log("line", {{"i", i}, {"f", filler}});
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const auto plain = SupportReport::logCandidates(temp.path() / "plain", "duvela-mac-");
    ASSERT_EQ(plain.size(), 1u);
    expectWholeLinesAndCountsOfTheLost(parseLines(plain[0].url), 202);

    // With rotation, a part ends before the limit and the next one takes the line: none is lost.
    std::map<std::string, fs::path> parts;
    for (const auto& file : SupportReport::logCandidates(temp.path() / "parts", "duvela-mac-")) {
        EXPECT_LE(file.bytes, limit);
        const auto name = file.url.filename().string();
        // Padding on the left to 80 characters makes the map sort by length first, so part 2 comes
        // before part 10 and the unnumbered first part leads.
        parts[fmt::format("{:>80}", name)] = file.url;  // the first part's name is the shortest
    }
    ASSERT_GE(parts.size(), 2u);
    int next = 0;
    for (const auto& [key, path] : parts) {
        for (const auto& line : parseLines(path)) {
            if (line["event"] == "log_continued") continue;
            ASSERT_EQ(line["event"], "line");
            ASSERT_EQ(line["i"], next++);
        }
    }
    EXPECT_EQ(next, 200);
}

TEST_F(RunLoggerTest, DisabledLoggerWritesNothing) {
    auto log = RunLogger::disabled("duvela-mac");
    EXPECT_EQ(log->runID(), "duvela-mac-disabled-" + std::to_string(getpid()));
    log->log("x", {{"a", 1}});
    // No file is made, yet callers still get a path they can open.
    EXPECT_EQ(log->currentURL(), "/dev/null");
}

TEST(RunLoggerCreationTest, FailsWhenTheFolderCannotBeMade) {
    testing::TemporaryDirectory temp;
    // A regular file in the middle of the path makes creation fail for root as well, which missing
    // permissions would not.
    std::ofstream(temp.path() / "file") << "x";
    auto logger =
        RunLogger::create(temp.path() / "file" / "logs", "duvela-mac", false, std::nullopt);
    ASSERT_FALSE(logger.has_value());
    EXPECT_EQ(logger.error().code, ENOTDIR);
}

TEST(RunLoggerDefaultsTest, StateFolderFollowsXDG) {
    const char* saved = getenv("XDG_STATE_HOME");
    // Copied because the pointer from `getenv` may no longer be valid after `setenv`.
    const std::string savedValue = saved ? saved : "";
    setenv("XDG_STATE_HOME", "/custom/state", 1);
    EXPECT_EQ(RunLogger::defaultDirectory(), "/custom/state/duvela/logs");
    // A relative path is ignored, and the default below the home folder applies.
    setenv("XDG_STATE_HOME", "relative", 1);
    EXPECT_EQ(RunLogger::defaultDirectory(), fs::path(getenv("HOME")) / ".local/state/duvela/logs");
    if (saved)
        setenv("XDG_STATE_HOME", savedValue.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
}

// A higher `age` means an older file, in seconds before a fixed instant. A negative age gives the
// earliest possible time, which sorts behind all the others.
SupportReport::Candidate candidate(std::string name, int age, std::int64_t bytes) {
    using namespace std::chrono;
    return {"/logs/" + name,
            age < 0 ? system_clock::time_point::min()
                    : system_clock::time_point(hours(1000)) - seconds(age),
            bytes};
}

TEST(RunLoggerPruneTest, Victims) {
    std::vector<SupportReport::Candidate> files;
    // Lists the oldest first. With room for 20 files, f0 to f19 stay and the other five are
    // victims.
    for (int i = 24; i >= 0; --i) files.push_back(candidate("f" + std::to_string(i), i, 10));
    // Listing order is not age order; newest first after sorting.
    auto victims = RunLogger::pruneVictims(files, 20, 1'000'000, fs::path("/logs/f0"));
    EXPECT_EQ(victims, (std::vector<fs::path>{"/logs/f20", "/logs/f21", "/logs/f22", "/logs/f23",
                                              "/logs/f24"}));

    // A middle file past the total takes every older one with it, even small ones.
    victims = RunLogger::pruneVictims({candidate("a", 1, 50), candidate("b", 2, 40),
                                       candidate("c", 3, 5), candidate("old", -1, 1)},
                                      20, 60, std::nullopt);
    // "a" uses 50 of the 60 bytes and "b" would make it 90. From there on everything older goes,
    // even "c", although 50 + 5 would fit.
    EXPECT_EQ(victims, (std::vector<fs::path>{"/logs/b", "/logs/c", "/logs/old"}));

    // The current file stays even when it alone is past the limit, and it counts.
    victims = RunLogger::pruneVictims({candidate("cur", 0, 500), candidate("a", 1, 1)}, 20, 100,
                                      fs::path("/logs/./cur"));
    // The current file is recognised although its path is spelled with "./". Its 500 bytes already
    // exceed the limit of 100, so nothing is left for "a".
    EXPECT_EQ(victims, (std::vector<fs::path>{"/logs/a"}));
}

TEST(RunLoggerPruneTest, DeletesOnlyRegularFilesOfTheFamily) {
    testing::TemporaryDirectory temp;
    const auto& dir = temp.path();
    for (const char* name : {"duvela-mac-1.jsonl", "duvela-mac-2.jsonl", "other-1.jsonl",
                             "duvela-mac-3.txt", ".duvela-mac-hidden.jsonl"})
        std::ofstream(dir / name) << "{}\n";
    const auto now = fs::last_write_time(dir / "duvela-mac-2.jsonl");
    // Set explicitly, so that the order by age does not depend on how fast the files were written
    // or how fine the file system's timestamps are.
    fs::last_write_time(dir / "duvela-mac-1.jsonl", now - std::chrono::hours(2));
    fs::create_directory(dir / "duvela-mac-dir.jsonl");
    std::ofstream(dir / "outside") << "keep";
    fs::create_symlink(dir / "outside", dir / "duvela-mac-link.jsonl");
    auto candidates = SupportReport::logCandidates(dir, "duvela-mac-");
    EXPECT_EQ(candidates.size(), 2u);
    RunLogger::prune(dir, 1, 1000, "duvela-mac-", dir / "duvela-mac-2.jsonl");
    EXPECT_EQ(filesIn(dir),
              (std::vector<fs::path>{dir / ".duvela-mac-hidden.jsonl", dir / "duvela-mac-2.jsonl",
                                     dir / "duvela-mac-3.txt", dir / "duvela-mac-dir.jsonl",
                                     dir / "duvela-mac-link.jsonl", dir / "other-1.jsonl",
                                     dir / "outside"}));
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(SupportReport::logCandidates(dir / "missing", "").empty());
}

TEST(RunLoggerStressTest, ManyThreadsKeepEveryLineWholeAcrossRotationAndPruning) {
    testing::TemporaryDirectory temp;
    constexpr int threads = 8;
    constexpr int linesPerThread = 50'000;
    // Small enough that the 400,000 lines force many rotations and prunings: at over 50 bytes each
    // they exceed 20 MB, against a total of 1 MiB.
    const auto rotation = smallRotation(256 * 1024, 6, 1024 * 1024);
    auto created = RunLogger::create(temp.path(), "duvela-mac", false, rotation);
    ASSERT_TRUE(created.has_value());
    auto logger = *created;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([logger, t] {
            for (int i = 0; i < linesPerThread; ++i)
                logger->log("stress", {{"thread", t}, {"i", i}, {"text", "ある程度の長さの行"}});
        });
    }
    for (auto& writer : writers) writer.join();
    const auto current = logger->currentURL();

    auto files = SupportReport::logCandidates(temp.path(), "duvela-mac-");
    ASSERT_LE(files.size(), 6u);
    std::int64_t total = 0;
    std::map<std::int64_t, fs::path> parts;
    const std::string id = logger->runID();
    for (const auto& file : files) {
        total += file.bytes;
        const auto name = file.url.filename().string();
        ASSERT_EQ(name.rfind(id, 0), 0u) << name;
        const auto rest = name.substr(id.size());
        // The suffix after the run ID gives the number. For "-12.jsonl" the dash is dropped and
        // `stoll` stops at the dot, giving 12; a bare ".jsonl" is part 1. Numeric keys put the
        // parts in writing order.
        parts[rest == ".jsonl" ? 1 : std::stoll(rest.substr(1))] = file.url;
    }
    // The current part may have grown past the last pruning by at most one part.
    EXPECT_LE(total, rotation.maxTotalBytes + rotation.maxBytesPerFile);
    EXPECT_EQ(parts.rbegin()->second, current);

    // -1 marks a thread not seen yet. Its first surviving line may have any index, since earlier
    // ones may have been pruned.
    std::vector<int> next(threads, -1);
    std::int64_t previousPart = 0;
    double previousMono = 0;
    for (const auto& [part, path] : parts) {
        if (previousPart != 0) {
            ASSERT_EQ(part, previousPart + 1) << "kept parts are the newest";
        }
        const auto lines = readLines(path);
        ASSERT_FALSE(lines.empty());
        for (std::size_t n = 0; n < lines.size(); ++n) {
            const auto object = json::parse(lines[n]);
            ASSERT_TRUE(object.contains("event") && object.contains("t") &&
                        object["mono_s"].is_number())
                << lines[n];
            // The file is in time order, across threads and parts.
            ASSERT_GE(object["mono_s"].get<double>(), previousMono) << lines[n];
            // Equal times are allowed, but a step back is not: that would mean lines were stamped
            // in one order and written in another.
            previousMono = object["mono_s"];
            if (n == 0 && part > 1) {
                ASSERT_EQ(object["event"], "log_continued");
                const auto previous =
                    part == 2 ? id + ".jsonl" : id + "-" + std::to_string(part - 1) + ".jsonl";
                EXPECT_EQ(object["previous"], previous);
                EXPECT_EQ(object["part"], part);
                EXPECT_EQ(object["run_id"], id);
                // Continuation records have no "thread" or "i", so they take no part in the gap
                // check.
                continue;
            }
            const int t = object["thread"];
            const int i = object["i"];
            // Each thread's lines follow each other without a gap from the oldest kept part on.
            if (next[static_cast<std::size_t>(t)] >= 0) {
                ASSERT_EQ(i, next[static_cast<std::size_t>(t)]);
            }
            next[static_cast<std::size_t>(t)] = i + 1;
        }
        previousPart = part;
    }
    // The last line of the run is in the current part; threads that finished early may have had
    // all their lines pruned.
    EXPECT_NE(std::find(next.begin(), next.end(), linesPerThread), next.end());
}

}  // namespace
}  // namespace duvela
