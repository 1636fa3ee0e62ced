/*
 * Checks the launcher entry's text, the entry and icon written to disk, and their permissions. The
 * text cases call desktopEntryText directly and read the Exec value back through execLine. The
 * file cases give writeDesktopEntry a SupportPaths built on a temporary home, then look for the
 * results through that same object, so writing, reading and the removal list are compared on the
 * same paths.
 */
#include "app/DesktopEntry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>

#include <fstream>
#include <iterator>

#include "Duvela/Support/DuvelaRemoval.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;

std::string execLine(const std::string& entry) {
    // The leading newline ties the match to the start of a line, so a key that merely ends in
    // Exec= is passed over.
    const auto start = entry.find("\nExec=");
    if (start == std::string::npos) return {};
    const auto end = entry.find('\n', start + 1);
    // The pattern is six characters long: with start 10 and end 30 the value begins at 16 and has
    // 14 characters. Without a closing newline, end is npos and substr stops at the end of the
    // text.
    return entry.substr(start + 6, end - start - 6);
}

TEST(DesktopEntry, TheExecLineQuotesThePathAsTheEntryFormatAsks) {
    struct Case {
        std::string program;
        // Empty when the path must be refused: a newline in it would end the Exec line and begin
        // another key.
        std::optional<std::string> exec;
    };
    const std::vector<Case> cases{
        {"/home/a/Applications/Duvela/duvela", R"("/home/a/Applications/Duvela/duvela")"},
        {"/home/a b/duvela", R"("/home/a b/duvela")"},
        // Each of " ` $ \ is escaped for the command line, and the backslash again for the string.
        {"/home/a\"$`\\/duvela", R"("/home/a\\"\\$\\`\\\\/duvela")"},
        // A % would start a field code.
        {"/home/100%/duvela", R"("/home/100%%/duvela")"},
        {"/home/a\nExec=evil/duvela", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto text = desktopEntryText(c.program, "duvela");
        if (!c.exec) {
            EXPECT_EQ(text, std::nullopt) << c.program;
            continue;
        }
        ASSERT_TRUE(text.has_value()) << c.program;
        EXPECT_EQ(execLine(*text), *c.exec) << c.program;
        EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\nName=Duvela\n"));
        EXPECT_NE(text->find("\nIcon=duvela\n"), std::string::npos);
    }
}

TEST(DesktopEntry, WrittenWhereTheLauncherLooksAndTakenAwayByTheRemoval) {
    testing::TemporaryDirectory home;
    const auto paths = SupportPaths::underHome(home.path());
    const auto program = paths.installFolder() / "duvela";
    ASSERT_TRUE(writeDesktopEntry(paths, program));
    EXPECT_EQ(paths.desktopEntryFile(), home.path() / ".local/share/applications/duvela.desktop");
    std::ifstream in(paths.desktopEntryFile());
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // Plain quotes are enough only while the temporary path holds no character that needs
    // escaping.
    EXPECT_EQ(execLine(text), "\"" + program.string() + "\"");
    const QImage icon(QString::fromStdString(paths.desktopIconFile().string()));
    // An icon that failed to load has size 0x0, so this catches a missing file too.
    EXPECT_EQ(icon.size(), QSize(256, 256));
    // For a developer to look at.
    fs::create_directories(DUVELA_SHELL_PICTURES_DIR);
    icon.save(QString::fromStdString(fs::path(DUVELA_SHELL_PICTURES_DIR) / "launcher-icon.png"));
    // The glyph shows light on the dark tile.
    EXPECT_GT(
        qGray(icon.pixel(128, 128)) + qGray(icon.pixel(120, 128)) + qGray(icon.pixel(136, 128)),
        qGray(icon.pixel(30, 128)));
    const auto items = DuvelaRemoval::libraryItems(paths);
    EXPECT_NE(std::find(items.begin(), items.end(), paths.desktopEntryFile()), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), paths.desktopIconFile()), items.end());
}

// The launcher reads the entry and the icon as any desktop file: readable by all, whatever the
// umask they were written under.
TEST(DesktopEntry, TheEntryAndTheIconAreReadableByAllUnderAnyUmask) {
    testing::TemporaryDirectory home;
    const auto paths = SupportPaths::underHome(home.path());
    // Under 077 a file created with 0666 ends up 0600, so 0644 has to be set explicitly. The mask
    // belongs to the whole process, hence it is put back before an assertion can leave the test.
    const mode_t before = ::umask(077);
    const bool written = writeDesktopEntry(paths, paths.installFolder() / "duvela");
    ::umask(before);
    ASSERT_TRUE(written);
    for (const auto& file : {paths.desktopEntryFile(), paths.desktopIconFile()})
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644)) << file;
}

}  // namespace
}  // namespace duvela
