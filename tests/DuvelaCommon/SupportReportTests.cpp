/*
 * Checks how a support report is put together: choosing files by age and size, finding them in a
 * folder, and building a zip of them inside a work folder. The build tests use real files in a
 * temporary directory and read the archive back with unzip and zipinfo, so they judge what is on
 * disk and not only what build returns. A build empties the work folder before it starts, so tests
 * about leftovers put them there first. The last test covers the texts shown for errors and sizes,
 * and the unique folder names.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/SupportReport.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {
namespace support_report_tests {

namespace fs = std::filesystem;
using namespace SupportReport;
using Clock = std::chrono::system_clock;

// A larger age means an older file: age 1 is hour 999 after the clock's epoch and age 3 is hour
// 997. Fixed times keep the order independent of when the test runs.
Candidate candidate(const std::string& name, int age, std::int64_t bytes) {
    return Candidate{name, Clock::time_point(std::chrono::hours(1000 - age)), bytes};
}

std::vector<std::string> names(const std::vector<Candidate>& list) {
    std::vector<std::string> result;
    for (const auto& c : list) result.push_back(c.url.string());
    return result;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file still exists.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Hidden names are listed too.
std::vector<std::string> folderItems(const fs::path& folder) {
    std::vector<std::string> items;
    for (const auto& entry : fs::directory_iterator(folder))
        items.push_back(entry.path().filename().string());
    std::sort(items.begin(), items.end());
    return items;
}

TEST(SupportReportPick, NewestFirstWithinCountAndBudget) {
    struct Case {
        const char* name;
        std::vector<Candidate> candidates;
        std::int64_t maxFiles, budget;
        std::vector<std::string> expected;
    };
    // In the skipped-file case the order by time is a (60), b (50), c (30). After a, 40 of the 100
    // is left, so b does not fit but c does. In the over-budget case a is taken regardless, and
    // then even the 0-byte b is refused. With INT64_MIN, subtracting a size from the budget would
    // overflow a signed integer, so the comparison has to avoid that.
    const std::vector<Case> cases{
        {"nothing to pick", {}, 5, 100, {}},
        {"no files allowed", {candidate("a", 1, 1)}, 0, 100, {}},
        {"a skipped file lets an older, smaller one in",
         {candidate("c", 3, 30), candidate("a", 1, 60), candidate("b", 2, 50)},
         5,
         100,
         {"a", "c"}},
        {"the newest is taken even over budget, then nothing fits",
         {candidate("a", 1, 500), candidate("b", 2, 0)},
         5,
         100,
         {"a"}},
        {"equal times keep their order",
         {candidate("x", 1, 1), candidate("y", 1, 1), candidate("z", 1, 1)},
         2,
         100,
         {"x", "y"}},
        {"a negative budget never overflows",
         {candidate("a", 1, 1), candidate("b", 2, 1)},
         5,
         INT64_MIN,
         {"a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(pick(c.candidates, c.maxFiles, c.budget)), c.expected) << c.name;
}

TEST(SupportReportCandidates, RegularFilesThatPassTheNameTest) {
    testing::TemporaryDirectory temp;
    const auto& dir = temp.path();
    writeText(dir / "duvela-mac-a.jsonl", "12345");
    writeText(dir / ".duvela-mac-hidden.jsonl", "");
    writeText(dir / "other.txt", "x");
    fs::create_directory(dir / "duvela-mac-folder.jsonl");
    // The link passes the name test and points to a regular file, so it is left out only if the
    // entry's own type is checked without following it. The folder above is left out for its type
    // as well.
    fs::create_symlink(dir / "other.txt", dir / "duvela-mac-link.jsonl");
    // Searches anywhere in the name, not just at its start, which is why the hidden file with a
    // leading dot is found.
    const auto found = candidates(dir, [](std::string_view name) {
        return name.find("duvela-mac-") != std::string_view::npos;
    });
    std::vector<std::string> found_names;
    for (const auto& c : found) found_names.push_back(c.url.filename().string());
    std::sort(found_names.begin(), found_names.end());
    EXPECT_EQ(found_names,
              (std::vector<std::string>{".duvela-mac-hidden.jsonl", "duvela-mac-a.jsonl"}));
    for (const auto& c : found) {
        if (c.url.filename() == "duvela-mac-a.jsonl") {
            EXPECT_EQ(c.bytes, 5);
        }
    }
    // A missing folder gives an empty list, even with a name test that accepts everything.
    EXPECT_TRUE(candidates(dir / "missing", [](std::string_view) { return true; }).empty());
}

TEST(SupportReportCandidates, RunLogFilesAreARunsFirstFileAndItsParts) {
    // A name belongs to a run if the id is followed directly by ".jsonl" or by a part number such
    // as "-2.jsonl". The "-421" name starts with the whole id but is another run, so a plain
    // prefix test would not do.
    const std::vector<std::string> ids{"duvela-mac-20260101-101010.000-42"};
    const std::vector<std::pair<std::string, bool>> cases{
        {"duvela-mac-20260101-101010.000-42.jsonl", true},
        {"duvela-mac-20260101-101010.000-42-2.jsonl", true},
        {"duvela-mac-20260101-101010.000-42-2.txt", false},
        {"duvela-mac-20260101-101010.000-421.jsonl", false},
        {"duvela-mac-20260101-101010.000-4.jsonl", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(isRunLogFile(name, ids), expected) << name;
    EXPECT_FALSE(isRunLogFile("x.jsonl", {}));
}

// Gives each test its own folder tree. The work folder lies inside logs, so clearing it must leave
// logs alone, and the source files lie outside both. SetUp does not create the work folder: build
// has to make it, and tests that need something in it create it themselves.
class SupportReportBuild : public ::testing::Test {
  protected:
    // Must stay the first member, because the paths below are initialized from it in order of
    // declaration.
    testing::TemporaryDirectory temp;
    fs::path logs = temp.path() / "logs";
    fs::path work = logs / "Reports";
    fs::path sources = temp.path() / "sources";

    void SetUp() override {
        fs::create_directories(logs);
        fs::create_directories(sources / "other");
    }

    // Writes the text unchanged, so an entry's expected size is the length of its text: the 13
    // characters of {"event":"a"} and a newline make 14.
    fs::path source(const std::string& name, const std::string& text) {
        writeText(sources / name, text);
        return sources / name;
    }
};

TEST_F(SupportReportBuild, PlacesFilesUnderTheReportFolderAndZipsIt) {
    const auto a = source("duvela-mac-a.jsonl", "{\"event\":\"a\"}\n");
    const auto b = source("duvela-mac-b.jsonl", "{\"event\":\"b\"}\n");
    const auto crash = source("Duvela-1.crash", "crash");
    writeText(sources / "other" / "duvela-mac-a.jsonl", "a second file of the same name");

    std::vector<Entry> seen;
    // Of the four log paths only two are placed: the second duvela-mac-a.jsonl has a name already
    // taken, and "gone" does not exist. Neither makes the build fail.
    const auto built =
        build(work, "Duvela-Mac-report-20260101-1200",
              Files{{"logs", {a, b, sources / "other" / "duvela-mac-a.jsonl", sources / "gone"}},
                    {"crashes", {crash}},
                    {"empty", {}}},
              [&](const std::vector<Entry>& entries) {
                  // The callback receives the entries that were really placed, so a summary can
                  // list them. They are kept here to compare with the returned ones.
                  seen = entries;
                  return std::string("summary ✓\n");
              });
    ASSERT_TRUE(built) << description(built.error());

    // Entries come out sorted by folder and then name, so crashes precedes logs although it was
    // given second.
    const std::vector<Entry> expected{{"crashes", "Duvela-1.crash", 5},
                                      {"logs", "duvela-mac-a.jsonl", 14},
                                      {"logs", "duvela-mac-b.jsonl", 14}};
    EXPECT_EQ(built->entries, expected);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(built->summary, "summary ✓\n");
    EXPECT_EQ(built->zip, work / "Duvela-Mac-report-20260101-1200.zip");
    // This is the size of the finished archive, not the sum of the entries.
    EXPECT_EQ(built->bytes, static_cast<std::int64_t>(fs::file_size(built->zip)));
    // The work folder holds the archive alone.
    EXPECT_EQ(folderItems(work), std::vector<std::string>{"Duvela-Mac-report-20260101-1200.zip"});

    const std::string root = "Duvela-Mac-report-20260101-1200/";
    // Folders have entries of their own, and the group without files leaves no "empty/" folder
    // behind.
    EXPECT_EQ(testing::zipEntryNames(built->zip.string()),
              (std::vector<std::string>{root, root + "crashes/", root + "crashes/Duvela-1.crash",
                                        root + "logs/", root + "logs/duvela-mac-a.jsonl",
                                        root + "logs/duvela-mac-b.jsonl", root + "summary.txt"}));
    EXPECT_EQ(testing::commandOutput({"unzip", "-p", built->zip.string(), root + "summary.txt"}),
              "summary ✓\n");
    // Reading the content shows which of the two files of the same name was kept: the first one
    // given.
    EXPECT_EQ(testing::commandOutput(
                  {"unzip", "-p", built->zip.string(), root + "logs/duvela-mac-a.jsonl"}),
              "{\"event\":\"a\"}\n");
    const auto info = testing::commandOutput({"zipinfo", built->zip.string()});
    ASSERT_TRUE(info);
    // Files written under a common umask have mode rw-r--r--. Finding that in the listing would
    // mean the sources' modes had been carried into the archive.
    EXPECT_NE(info->find("-rw-------"), std::string::npos) << *info;
    EXPECT_EQ(info->find("-rw-r--r--"), std::string::npos) << *info;
    struct stat archive {};
    ASSERT_EQ(::stat(built->zip.c_str(), &archive), 0);
    // The mask drops the file type bits and leaves the permissions, which allow only the owner to
    // read and write.
    EXPECT_EQ(archive.st_mode & 0777, 0600u);
}

TEST_F(SupportReportBuild, NoFilesGiveASummaryAlone) {
    // The summary can also be passed as ready text in place of a callback.
    const auto built = build(work, "R", Files{{"logs", {}}}, std::string_view("only"));
    ASSERT_TRUE(built) << description(built.error());
    EXPECT_TRUE(built->entries.empty());
    EXPECT_EQ(testing::zipEntryNames(built->zip.string()),
              (std::vector<std::string>{"R/", "R/summary.txt"}));
}

TEST_F(SupportReportBuild, EmptiesTheWorkFolderWithoutFollowingLinks) {
    fs::create_directories(work / "leftover" / "deep");
    writeText(work / "leftover" / "deep" / "x", "x");
    writeText(work / "old.zip", "old");
    const auto kept = source("kept.txt", "must survive");
    // Both links lead to files outside the work folder. Emptying must delete the links themselves;
    // following them would delete kept.txt and the sources.
    fs::create_symlink(kept, work / "link-to-file");
    fs::create_directory_symlink(sources, work / "link-to-folder");

    const auto built = build(work, "R", Files{}, std::string_view("s"));
    ASSERT_TRUE(built) << description(built.error());
    EXPECT_EQ(folderItems(work), std::vector<std::string>{"R.zip"});
    EXPECT_EQ(readText(kept), "must survive");
    EXPECT_TRUE(fs::exists(sources / "other"));
}

TEST_F(SupportReportBuild, AFailedBuildLeavesItsStagingForTheNextBuildToRemove) {
    // The group name "a/b" contains a slash, so it cannot be a single folder name, and the build
    // stops with EINVAL. By then the staging folder R1 exists and stays.
    const auto failed =
        build(work, "R1", Files{{"a/b", {source("f", "x")}}}, std::string_view("s"));
    ASSERT_FALSE(failed);
    ASSERT_TRUE(std::holds_alternative<FileError>(failed.error()));
    EXPECT_EQ(std::get<FileError>(failed.error()).code, EINVAL);
    EXPECT_TRUE(fs::exists(work / "R1"));

    // A failed build needs no cleanup by its caller, because the next build empties the whole work
    // folder, R1 included.
    ASSERT_TRUE(build(work, "R2", Files{}, std::string_view("s")));
    EXPECT_EQ(folderItems(work), std::vector<std::string>{"R2.zip"});
}

TEST_F(SupportReportBuild, RefusesAWorkFolderThatIsALinkOrNotTheUsers) {
    const auto elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    writeText(elsewhere / "precious", "keep");

    // The work folder is now a link to a folder with a file worth keeping. Both build and
    // removeWorkFolder must leave the target alone.
    fs::create_directory_symlink(elsewhere, work);
    const auto linked = build(work, "R", Files{}, std::string_view("s"));
    ASSERT_FALSE(linked);
    EXPECT_EQ(std::get<FileError>(linked.error()).code, ELOOP);
    removeWorkFolder(work);
    EXPECT_EQ(readText(elsewhere / "precious"), "keep");
    // Removes only the link, since fs::remove does not follow it. The path is needed again below
    // for a real folder.
    fs::remove(work);

    // The logs folder above it as a link.
    const auto realLogs = temp.path() / "real-logs";
    fs::create_directories(realLogs / "Reports");
    const auto linkedLogs = temp.path() / "linked-logs";
    fs::create_directory_symlink(realLogs, linkedLogs);
    // Reports is a real folder here and only its parent is a link, so checking the last path
    // component alone would miss this.
    const auto viaLink = build(linkedLogs / "Reports", "R", Files{}, std::string_view("s"));
    ASSERT_FALSE(viaLink);
    EXPECT_EQ(std::get<FileError>(viaLink.error()).code, ELOOP);

    // The link checks above have already run by this point; only the ownership part is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    fs::create_directories(work);
    writeText(work / "theirs", "keep");
    ASSERT_EQ(::chown(work.c_str(), 12345, 12345), 0);
    // Root could delete this folder, yet the build refuses with EPERM: the owner decides, not what
    // the process is able to do.
    const auto foreign = build(work, "R", Files{}, std::string_view("s"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(std::get<FileError>(foreign.error()).code, EPERM);
    removeWorkFolder(work);
    EXPECT_EQ(readText(work / "theirs"), "keep");
}

TEST_F(SupportReportBuild, RemovingTheWorkFolderTakesItAll) {
    fs::create_directories(work / "R" / "logs");
    writeText(work / "R" / "logs" / "x", "x");
    removeWorkFolder(work);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(fs::exists(logs));
    removeWorkFolder(work);  // nothing there: nothing happens
}

TEST(SupportReportText, ZipFailureAndByteCounts) {
    EXPECT_EQ(ZipFailed{"No space left on device"}.description(),
              "zip を作れませんでした（No space left on device）");
    // A failed build tells the system's error in Japanese, whatever the locale, the archive's
    // included.
    EXPECT_EQ((FileError{ENOSPC, "/home/u/.local/state/duvela/Reports/r"}.description()),
              "ディスクの空きが足りません（/home/u/.local/state/duvela/Reports/r）");
    testing::TemporaryDirectory folder;
    // The archive's parent folder does not exist, so writing it fails. The system's error then
    // appears inside the zip message.
    const auto zipped = zipFolder(folder.path(), folder.path() / "gone" / "r.zip");
    ASSERT_FALSE(zipped);
    EXPECT_EQ(zipped.error().description(),
              "zip を作れませんでした（ファイルまたはフォルダが見つかりません）");
    // Units step by 1000, not 1024, and show no decimals for KB, one for MB and two for GB.
    // 999,499 bytes round to 999 KB, but 999,500 would round to 1000 KB, so it moves up to 1.0 MB.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "0 バイト"},     {999, "999 バイト"}, {1000, "1 KB"},        {12'345, "12 KB"},
        {999'499, "999 KB"}, {999'500, "1.0 MB"}, {3'456'789, "3.5 MB"}, {1'250'000'000, "1.25 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formattedBytes(bytes), text) << bytes;

    const auto a = uniqueFolder("/base");
    const auto b = uniqueFolder("/base");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), "/base");
    const std::string name = a.filename().string();
    // The name has the shape of a UUID in capitals: 32 hex digits and 4 hyphens make 36
    // characters. Index 14 is the first digit of the third group, which is 4 for a random UUID.
    ASSERT_EQ(name.size(), 36u);
    EXPECT_EQ(name[14], '4');
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << name;
}

}  // namespace support_report_tests
}  // namespace
}  // namespace duvela
