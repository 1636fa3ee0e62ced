/*
 * Exercises the saving of a finished report under a chosen name: the content and mode of the
 * result, the replacement of an older file, and what stays on disk after a failure. The helpers
 * write, read and list real files in a temporary directory. The full-disk case instead runs on a
 * tiny tmpfs mounted inside a callback, which reports its outcome as text that the test checks
 * afterwards.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaBase/SystemErrorText.h"
#include "DuvelaMacCore/Checks/ReportCopy.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed before the function returns and the
// next step can read or copy it.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Dot files are listed too, so a hidden sibling left over from a copy would show up. Sorting is
// needed because directory_iterator promises no order.
std::vector<std::string> folderItems(const fs::path& folder) {
    std::vector<std::string> items;
    for (const auto& entry : fs::directory_iterator(folder))
        items.push_back(entry.path().filename().string());
    std::sort(items.begin(), items.end());
    return items;
}

TEST(ReportCopy, WritesOrReplacesThroughAHiddenSibling) {
    testing::TemporaryDirectory temp;
    const auto source = temp.path() / "report.zip";
    writeText(source, "new report");
    const auto saved = temp.path() / "saved";
    fs::create_directory(saved);

    ASSERT_TRUE(ReportCopy::copy(source, saved / "mine.zip"));
    EXPECT_EQ(readText(saved / "mine.zip"), "new report");
    struct stat info {};
    ASSERT_EQ(::stat((saved / "mine.zip").c_str(), &info), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The old content is longer than the new on purpose: writing over it without truncation would
    // leave its tail behind the new text.
    writeText(saved / "older.zip", "old content that is longer than the new one");
    ASSERT_TRUE(ReportCopy::copy(source, saved / "older.zip"));
    EXPECT_EQ(readText(saved / "older.zip"), "new report");
    EXPECT_EQ(folderItems(saved), (std::vector<std::string>{"mine.zip", "older.zip"}));

    // A failure names its path and leaves nothing behind.
    const auto missing = ReportCopy::copy(temp.path() / "gone.zip", saved / "mine.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(readText(saved / "mine.zip"), "new report");
    fs::create_directory(saved / "a-folder.zip");
    EXPECT_FALSE(ReportCopy::copy(source, saved / "a-folder.zip"));
    EXPECT_EQ(folderItems(saved),
              (std::vector<std::string>{"a-folder.zip", "mine.zip", "older.zip"}));

    // Whatever failed at the hidden sibling is told of the file the person chose, in Japanese.
    const struct {
        const char* what;
        fs::path chosen;
        int code;
    } refused[] = {
        {"a folder that is not there", saved / "gone" / "x.zip", ENOENT},
        {"a folder in the way", saved / "a-folder.zip", EISDIR},
        {"a file in the way of the folder", saved / "mine.zip" / "x.zip", ENOTDIR},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto failed = ReportCopy::copy(source, c.chosen);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, c.code);
        EXPECT_EQ(failed.error().path, c.chosen);
        EXPECT_EQ(failed.error().description(),
                  systemErrorText(c.code) + "（" + c.chosen.string() + "）");
    }

    const auto sibling = ReportCopy::hiddenSibling(saved / "mine.zip");
    EXPECT_EQ(sibling.parent_path(), saved);
    EXPECT_TRUE(sibling.filename().string().starts_with("."));
    EXPECT_TRUE(sibling.filename().string().ends_with("-mine.zip"));
}

TEST(ReportCopy, AFullDiskLeavesTheOldFileAndNoPartialOne) {
    testing::TemporaryDirectory temp;
    const auto source = temp.path() / "report.zip";
    // The source is 512 KiB and the file system below holds 128 KiB, so the copy has to run out of
    // space.
    writeText(source, std::string(512 * 1024, 'r'));
    const auto small = temp.path() / "small";
    fs::create_directory(small);

    const auto run = testing::runWithPrivateMounts([&]() -> std::string {
        // From here on the path small means the tmpfs, not the directory created above. An empty
        // return string stands for success.
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k") != 0)
            return std::string("tmpfs: ") + std::strerror(errno);
        writeText(small / "kept.zip", "the old report");
        const auto over = ReportCopy::copy(source, small / "kept.zip");
        // The error is read only after the copy is known to have failed, because the left side of
        // the || is tested first.
        if (over || over.error().code != ENOSPC)
            return "the copy over a file did not fail with ENOSPC";
        if (readText(small / "kept.zip") != "the old report") return "the old report changed";
        const auto fresh = ReportCopy::copy(source, small / "new.zip");
        if (fresh) return "the copy to a new name did not fail";
        if (folderItems(small) != std::vector<std::string>{"kept.zip"})
            return "left behind: " + std::to_string(folderItems(small).size()) + " items";
        return {};
    });
    // Availability is tested before the outcome, so a machine that cannot give private mounts
    // skips the test instead of failing it.
    if (!run.available) GTEST_SKIP() << "no mount namespace here to make a small file system";
    EXPECT_EQ(run.failure, "");
}

}  // namespace
}  // namespace duvela
