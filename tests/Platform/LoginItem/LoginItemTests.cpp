/*
 * Exercises LinuxLoginItem against temporary config folders. Enabling writes a desktop entry under
 * autostart, disabling removes it, and the status is judged from the entry found there, whoever
 * wrote it. The tests look at the result from two sides: the exact text or quoting expected, and
 * the verdict of the external desktop-file-validate program, which must be installed for them to
 * pass. The remaining cases place hand-written entries, unusable program paths or a blocked folder
 * in the way and check which status or error comes back.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/LoginItem/LinuxLoginItem.h"
#include "Platform/Process/ProcessRunner.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;
using testing::fileContents;
using Kind = LoginItemError::Kind;

// desktop-file-validate's verdict: empty when the entry passes, else what it printed.
std::string validation(const fs::path& entry) {
    // Every way the check can go wrong yields some text, so comparing with "" holds only when the
    // program started, exited cleanly and printed nothing. A missing validator therefore fails a
    // test instead of skipping it, and a mere warning counts as well.
    LinuxProcessRunner runner;
    ProcessOptions options;
    // Nanoseconds: 30 seconds.
    options.timeoutNs = 30'000'000'000;
    const auto result = runner.run({"/usr/bin/desktop-file-validate", entry.string()}, options);
    if (result.status == ProcessResult::Status::launchFailed) return "(validator missing)";
    if (!result.exitedCleanly()) return "(failed) " + result.output;
    return result.output;
}

TEST(LinuxLoginItem, OnWritesAValidEntryAndOffRemovesIt) {
    testing::TemporaryDirectory config;
    LinuxLoginItem item(config.path(), "org.duvela.Duvela", "/opt/duvela/bin/duvela", "Duvela");
    const fs::path entry = config.path() / "autostart" / "org.duvela.Duvela.desktop";

    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    ASSERT_TRUE(item.enable());
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    EXPECT_EQ(fileContents(entry),
              "[Desktop Entry]\nType=Application\nName=Duvela\nExec=/opt/duvela/bin/duvela\n");
    EXPECT_EQ(validation(entry), "");
    // Nothing of the write is left beside the entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), {}), 1);

    ASSERT_TRUE(item.enable());  // again: the same one entry
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), {}), 1);

    ASSERT_TRUE(item.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // Turning off what is already off succeeds, since the entry was removed just above.
    EXPECT_TRUE(item.disable());
}

TEST(LinuxLoginItem, ProgramPathsAreQuotedSoTheSessionStartsExactlyThem) {
    testing::TemporaryDirectory config;
    struct Case {
        fs::path executable;
        std::string exec;
    };
    // Two layers of escaping meet in Exec. Quoting puts a backslash before $, a double quote or a
    // backslash, and the entry's string format then doubles each backslash. So $HOME is stored as
    // \\$HOME, and the single backslash in back\slash becomes four. A percent sign starts a field
    // code and is doubled, while a space only needs the quotes.
    const Case cases[] = {
        {"/home/user/Applications/Duvela/bin/duvela", "/home/user/Applications/Duvela/bin/duvela"},
        {"/home/a b/duvela", "\"/home/a b/duvela\""},
        {"/home/100%/duvela", "/home/100%%/duvela"},
        {"/home/$HOME/\"q\"/duvela", "\"/home/\\\\$HOME/\\\\\"q\\\\\"/duvela\""},
        {"/home/back\\slash/duvela", "\"/home/back\\\\\\\\slash/duvela\""},
        {"/home/ユーザー/duvela", "/home/ユーザー/duvela"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LinuxLoginItem::execValue(c.executable), c.exec) << c.executable;
        LinuxLoginItem item(config.path(), "duvela", c.executable, "Duvela");
        ASSERT_TRUE(item.enable()) << c.executable;
        EXPECT_EQ(validation(config.path() / "autostart" / "duvela.desktop"), "") << c.executable;
    }
    // A line break would end the Exec line, and the byte 0xFF is never valid UTF-8. Such paths
    // have no Exec value, and enable reports them as invalidExecutable.
    for (const fs::path& bad :
         {fs::path("/home/new\nline/duvela"), fs::path("/home/\xff/duvela")}) {
        EXPECT_EQ(LinuxLoginItem::execValue(bad), std::nullopt);
        LinuxLoginItem item(config.path(), "duvela", bad, "Duvela");
        EXPECT_EQ(item.enable(), std::unexpected(LoginItemError{Kind::invalidExecutable}));
    }
}

TEST(LinuxLoginItem, AHiddenEntryIsOff) {
    testing::TemporaryDirectory config;
    fs::create_directories(config.path() / "autostart");
    const fs::path entry = config.path() / "autostart" / "duvela.desktop";
    LinuxLoginItem item(config.path(), "duvela", "/usr/bin/duvela", "Duvela");
    struct Case {
        std::string text;
        LoginItemStatus status;
    };
    // Spaces around the equals sign are allowed, and Hidden counts only inside the [Desktop Entry]
    // group: the last case has it under an action and stays enabled.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=duvela\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\nHidden=true\nExec=duvela\n", LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nHidden = true\n", LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nHidden=false\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\nExec=duvela\n[Desktop Action x]\nHidden=true\n",
         LoginItemStatus::enabled},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // status reads it. One item serves all cases, so each status call must look at the file
        // afresh.
        std::ofstream(entry) << c.text;
        EXPECT_EQ(item.status(), c.status) << c.text;
    }
}

TEST(LinuxLoginItem, FailuresAreReported) {
    testing::TemporaryDirectory config;
    // A file where the autostart folder belongs.
    std::ofstream(config.path() / "autostart") << "x";
    // The folder cannot be created while a plain file holds its name, so the error comes from the
    // system.
    LinuxLoginItem blocked(config.path(), "duvela", "/usr/bin/duvela", "Duvela");
    const auto enabled = blocked.enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().kind, Kind::system);
    EXPECT_FALSE(enabled.error().description().empty());

    // With no config folder, enable has an error to give, while status simply answers
    // notRegistered.
    LinuxLoginItem nowhere(std::nullopt, "duvela", "/usr/bin/duvela", "Duvela");
    EXPECT_EQ(nowhere.enable(), std::unexpected(LoginItemError{Kind::noConfigFolder}));
    EXPECT_EQ(nowhere.status(), LoginItemStatus::notRegistered);
}

}  // namespace
}  // namespace duvela::platform
