/*
 * Checks that LinuxTrash moves items into a trash folder with files/ and info/ side by side, and
 * that a refused item stays where it was. Home gives each test its own data folder and a fixed
 * clock, so both the place in files/ and the full text of the info file can be predicted. The
 * tests cover the kinds of items, name clashes, an item recorded under another path, the refusals,
 * and a second file system mounted in a private namespace.
 */
#include <sys/mount.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Trash/LinuxTrash.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;
using testing::fileContents;
using Kind = TrashError::Kind;

// The service gets this moment as its clock, so the deletion date is the same in each record.
constexpr std::time_t deletedAt = 1'700'000'000;

// The info file holds local time without a zone. The expected text is therefore computed with the
// time zone of the machine and not written out as a constant.
std::string localDate(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The members build on one another in the order they are declared: data needs home, trash and
// service need data. Reordering them would use a member before it is set. The trash folder itself
// is not created here.
struct Home {
    testing::TemporaryDirectory home;
    fs::path data = home.path() / ".local" / "share";
    fs::path trash = data / "Trash";
    LinuxTrash service{data, [] { return deletedAt; }};
};

TEST(LinuxTrash, MovesEachKindOfItemWithItsInfo) {
    Home h;
    const fs::path docs = h.home.path() / "docs";
    fs::create_directories(docs / "folder" / "inner");
    std::ofstream(docs / "folder" / "inner" / "f") << "keep";
    std::ofstream(docs / "plain.log") << "log";
    std::ofstream(docs / "outside target") << "target";
    fs::create_symlink(docs / "outside target", docs / "link");
    // The target does not exist, so this link can be moved only by code that handles the link
    // itself and does not follow it.
    fs::create_symlink(docs / "nowhere", docs / "dangling");
    std::ofstream(docs / "100% ユーザー #1.txt") << "x";

    struct Case {
        std::string name;
        std::string encodedPath;
    };
    // The path of the temporary folder goes in unescaped, so it must hold no character that the
    // info file would escape.
    const std::string base = h.home.path().string() + "/docs/";
    // In the last case each byte outside the plain set is escaped on its own: "%" becomes %25, a
    // space %20, "#" %23, and the first katakana letter its three UTF-8 bytes, %E3%83%A6. The
    // slashes stay as they are.
    const Case cases[] = {
        {"plain.log", base + "plain.log"},
        {"folder", base + "folder"},
        {"link", base + "link"},
        {"dangling", base + "dangling"},
        {"100% ユーザー #1.txt", base + "100%25%20%E3%83%A6%E3%83%BC%E3%82%B6%E3%83%BC%20%231.txt"},
    };
    for (const auto& c : cases) {
        const auto moved = h.service.moveToTrash(docs / c.name);
        ASSERT_TRUE(moved) << c.name << ": " << moved.error().description();
        EXPECT_EQ(*moved, h.trash / "files" / c.name);
        // symlink_status looks at the link itself. fs::exists would follow it and call the
        // dangling link missing both before and after the move.
        EXPECT_FALSE(fs::symlink_status(docs / c.name).type() != fs::file_type::not_found)
            << c.name;
        EXPECT_TRUE(fs::symlink_status(*moved).type() != fs::file_type::not_found) << c.name;
        EXPECT_EQ(fileContents(h.trash / "info" / (c.name + ".trashinfo")),
                  "[Trash Info]\nPath=" + c.encodedPath + "\nDeletionDate=" + localDate(deletedAt) +
                      "\n");
    }
    // A folder has to arrive with its whole content, not just as an empty entry.
    EXPECT_EQ(fileContents(h.trash / "files" / "folder" / "inner" / "f"), "keep");
    // The link went, its target stayed.
    EXPECT_TRUE(fs::is_symlink(h.trash / "files" / "link"));
    EXPECT_EQ(fileContents(docs / "outside target"), "target");
    // The trash folder the service created is open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(h.trash).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(LinuxTrash, TheSameNameTwiceGetsTwoPlaces) {
    Home h;
    const fs::path a = h.home.path() / "a";
    const fs::path b = h.home.path() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    // Folder a is listed twice, which just writes the same text again. Each file holds the name of
    // its folder, so the checks below can tell whose copy landed where.
    for (const auto& folder : {a, b, a}) {
        std::ofstream(folder / "report.zip") << folder.string();
        std::ofstream(folder / "logs") << folder.string();
    }
    // Taken in files/ without an info file, as another program may leave it.
    fs::create_directories(h.trash / "files");
    std::ofstream(h.trash / "files" / "logs.2") << "foreign";

    ASSERT_TRUE(h.service.moveToTrash(a / "report.zip"));
    ASSERT_TRUE(h.service.moveToTrash(a / "logs"));
    // The first two moves took these files away; they are made again so that a third item of the
    // same name can arrive.
    std::ofstream(a / "report.zip") << "again";
    std::ofstream(a / "logs") << "again";
    // Numbering starts at 2 and goes before the extension: report.zip, report.2.zip, report.3.zip.
    // A name without an extension gets the number at its end, and logs passes over the foreign
    // logs.2 to become logs.3.
    EXPECT_EQ(h.service.moveToTrash(b / "report.zip"), h.trash / "files" / "report.2.zip");
    EXPECT_EQ(h.service.moveToTrash(a / "report.zip"), h.trash / "files" / "report.3.zip");
    EXPECT_EQ(h.service.moveToTrash(b / "logs"), h.trash / "files" / "logs.3");
    EXPECT_EQ(fileContents(h.trash / "files" / "report.zip"), a.string());
    EXPECT_EQ(fileContents(h.trash / "files" / "report.2.zip"), b.string());
    EXPECT_EQ(fileContents(h.trash / "files" / "logs.2"), "foreign");
    // Passing over a taken name must not leave an info file for it, or the foreign item would get
    // a wrong record.
    EXPECT_FALSE(fs::exists(h.trash / "info" / "logs.2.trashinfo"));
    // The record keeps the original path, not the numbered name used in the trash.
    EXPECT_NE(fileContents(h.trash / "info" / "report.2.zip.trashinfo").find("Path=" + b.string()),
              std::string::npos);
}

// A copy swapped out of its place under a temporary name is trashed as the place's item: under
// that name, and put back there by a restore. Twice: two records of the one place.
TEST(LinuxTrash, AnItemThatStandsInForAPlaceIsRecordedAsThatPlace) {
    Home h;
    const fs::path apps = h.home.path() / "Applications";
    const std::string record = "[Trash Info]\nPath=" + apps.string() +
                               "/Duvela\nDeletionDate=" + localDate(deletedAt) + "\n";
    for (const auto* expected : {"Duvela", "Duvela.2"}) {
        // Made anew in each round, because the move of the previous round took it away.
        fs::create_directories(apps / ".Duvela-swap-0123456789abcdef");
        std::ofstream(apps / ".Duvela-swap-0123456789abcdef" / "duvela") << expected;
        EXPECT_EQ(h.service.moveToTrashAs(apps / ".Duvela-swap-0123456789abcdef", apps / "Duvela"),
                  h.trash / "files" / expected);
        EXPECT_FALSE(fs::exists(apps / ".Duvela-swap-0123456789abcdef"));
        EXPECT_EQ(fileContents(h.trash / "files" / expected / "duvela"), expected);
        // The same record is expected in both rounds: just the name in the trash gets the number,
        // the recorded path stays the place itself.
        EXPECT_EQ(fileContents(h.trash / "info" / (std::string(expected) + ".trashinfo")), record);
    }
}

TEST(LinuxTrash, RefusesWhatItCannotMoveSafely) {
    Home h;
    const fs::path elsewhere = h.home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The link planted further down needs this parent folder. Creating that link would also throw
    // if one of the refusals before it had already made a trash folder.
    fs::create_directories(h.data);
    std::ofstream(h.home.path() / "item") << "x";

    EXPECT_EQ(h.service.moveToTrash(h.home.path() / "missing"),
              std::unexpected(TrashError{Kind::notFound, ENOENT}));
    EXPECT_EQ(h.service.moveToTrash("/"), std::unexpected(TrashError{Kind::invalidPath}));
    // A path that ends in ".." has no name of its own to file the item under.
    EXPECT_EQ(h.service.moveToTrash(h.home.path() / ".."),
              std::unexpected(TrashError{Kind::invalidPath}));
    // Without a data folder there is no place for a trash, and the item is not touched.
    EXPECT_EQ(LinuxTrash(std::nullopt).moveToTrash(h.home.path() / "item"),
              std::unexpected(TrashError{Kind::noDataFolder}));

    // A trash folder planted as a link to elsewhere is not followed.
    fs::create_directory_symlink(elsewhere, h.trash);
    EXPECT_EQ(h.service.moveToTrash(h.home.path() / "item"),
              std::unexpected(TrashError{Kind::unsafeTrash}));
    EXPECT_TRUE(fs::exists(h.home.path() / "item"));
    // Nothing may have been written through the link, not even the files/ and info/ folders.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(LinuxTrash, AnItemOnAnotherFileSystemStaysWhereItIs) {
    Home h;
    const fs::path mountPoint = h.home.path() / "volume";
    fs::create_directories(mountPoint);
    // The callback reports as text: empty for success, a "skip:" prefix when the machine cannot do
    // the setup, anything else as the failure shown at the end.
    const auto run = testing::runWithPrivateMounts([&]() -> std::string {
        // A new tmpfs is a file system of its own, so an item on it cannot be renamed into the
        // trash under the home folder.
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
            return "skip: no tmpfs could be mounted";
        std::ofstream(mountPoint / "data") << "precious";
        const auto moved = h.service.moveToTrash(mountPoint / "data");
        if (moved) return "moved to " + moved->string();
        if (moved.error().kind != Kind::otherFileSystem) return moved.error().description();
        if (fileContents(mountPoint / "data") != "precious") return "the item changed";
        // is_empty throws for a missing folder, so this also needs both folders to have been
        // created before the move was refused.
        if (!fs::is_empty(h.trash / "info") || !fs::is_empty(h.trash / "files"))
            return "the trash kept something";
        return "";
    });
    if (!run.available || run.failure.starts_with("skip:"))
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(run.failure, "");
}

}  // namespace
}  // namespace duvela::platform
