#include "Duvela/Support/MoveToApplications.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Platform/LoginItem/LinuxLoginItem.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Trash/LinuxTrash.h"
#include "tests/Duvela/Support/SupportFixtures.h"
#include "tests/support/LogLines.h"
#include "tests/support/PrivateMounts.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

// A throwaway HOME with an installer copy of build 7 to move from.
struct MoveFixture {
    testing::TemporaryDirectory root;
    testing::TestSigner signer{root.path()};
    fs::path home = root.path() / "home";
    fs::path source = root.path() / "volume" / "Duvela";
    fs::path destination = home / "Applications" / "Duvela";
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::ManualQueue> work =
        std::make_shared<platform::ManualQueue>(main->clock(), "work");
    std::shared_ptr<RunLogger> logger;
    std::shared_ptr<platform::LinuxTrash> trash =
        std::make_shared<platform::LinuxTrash>(home / ".local" / "share");
    fs::path trashed = home / ".local" / "share" / "Trash" / "files" / "Duvela";
    std::vector<MoveToApplications::Question> asked;
    std::size_t answer = 0;
    std::vector<fs::path> relaunched;
    std::vector<MoveFailureNote> failures;
    int movedAt = 0;
    std::shared_ptr<MoveToApplications> move;

    MoveFixture() {
        logger = *RunLogger::create(root.path() / "logs", "duvela-mac", false, std::nullopt);
        EXPECT_TRUE(copy(source, "2.0", 7));
        MoveToApplications::Services services;
        services.main = main;
        services.work = work;
        services.logger = logger;
        services.source = source;
        services.destination = destination;
        services.trash = trash;
        services.verified = [this](const fs::path& folder) {
            return signer.signature().hasSameSigner(folder);
        };
        services.ask = [this](const MoveToApplications::Question& q,
                              std::function<void(std::size_t)> reply) {
            asked.push_back(q);
            reply(answer);
        };
        services.markFailed = [this](const MoveFailureNote& note) { failures.push_back(note); };
        services.storeMovedAt = [this] { ++movedAt; };
        services.relaunch = [this](const fs::path& at) { relaunched.push_back(at); };
        move = MoveToApplications::make(std::move(services));
    }

    bool copy(const fs::path& folder, const std::string& version, int build, bool sign = true) {
        writeFile(folder / "build-info.json",
                  fmt::format(R"({{"version": "{}", "build": "{}"}})", version, build));
        writeFile(folder / "bin" / "duvela", "#!/bin/sh\necho " + version + "\n");
        return platform::writeBundleManifest(
                   folder, sign ? std::optional<fs::path>(signer.privatePEM) : std::nullopt)
            .has_value();
    }

    void run() {
        move->moveToApplications();
        main->runUntilIdle();
    }

    std::vector<nlohmann::json> moved() const {
        return testing::logLines(*logger, "move_to_applications");
    }
    std::size_t hiddenSiblings() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(destination.parent_path()))
            if (e.path().filename().string().starts_with(".")) ++n;
        return n;
    }
};

TEST(MoveToApplications, FromAReadOnlyVolumeItCopiesVerifiesAndRelaunches) {
    MoveFixture fixture;
    ASSERT_TRUE(fixture.signer.publicKey);
    const auto outcome = testing::runWithPrivateMounts([&]() -> std::string {
        const char* volume = fixture.source.c_str();
        if (::mount(volume, volume, nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, volume, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return "no read-only mount";
        // No copy yet: no question.
        fixture.run();
        if (!fixture.asked.empty()) return "asked without a copy";
        if (fixture.relaunched != std::vector<fs::path>{fixture.destination}) return "no relaunch";
        if (!fixture.signer.signature().hasSameSigner(fixture.destination)) return "not verified";
        if (fixture.movedAt != 1) return "time not stored";
        // An older copy of the same signer: asked with the old-version text, then replaced, and
        // the old copy goes to the trash.
        fixture.copy(fixture.destination, "1.0", 3);
        fixture.run();
        if (fixture.asked.size() != 1 ||
            !fixture.asked[0].informative.starts_with("古いバージョンの Duvela"))
            return "not asked about the older copy";
        if (bundleBuild(fixture.destination) != 7) return "not replaced";
        const auto trashed = fixture.home / ".local/share/Trash/files";
        if (fs::is_empty(trashed) || fixture.hiddenSiblings() != 0) return "old copy not trashed";
        const auto lines = fixture.moved();
        if (lines.size() != 2 || lines[1]["signature_ok"] != true || lines[1]["build"] != 7)
            return "not logged";
        return {};
    });
    if (!outcome.available) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(outcome.failure, "");
}

// The replaced copy goes to the trash under the install's own name and place, so putting it back
// returns it there; what is put back, from such a record or from one that named a hidden folder
// beside the install, outlasts the next start's clean-up of cut-off swaps.
TEST(MoveToApplications, TheReplacedCopyIsTrashedAsItselfAndSurvivesBeingPutBack) {
    MoveFixture fixture;
    ASSERT_TRUE(fixture.copy(fixture.destination, "1.0", 3));
    fixture.run();
    ASSERT_EQ(fixture.relaunched, std::vector<fs::path>{fixture.destination});
    ASSERT_EQ(bundleBuild(fixture.destination), 7);
    const fs::path trash = fixture.home / ".local/share/Trash";
    ASSERT_EQ(bundleBuild(trash / "files" / "Duvela"), 3);
    const auto record = testing::fileContents(trash / "info" / "Duvela.trashinfo");
    EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=" + fixture.destination.string() + "\n"))
        << record;
    EXPECT_EQ(fixture.hiddenSiblings(), 0u);

    // The person goes back to the old version: the new copy to the trash, the old one restored
    // where its record says; and a copy restored from an older record under a hidden name.
    fs::rename(fixture.destination, fixture.root.path() / "new");
    fs::rename(trash / "files" / "Duvela", fixture.destination);
    const fs::path olderRecord = fixture.destination.parent_path() / ".Duvela-3a7256a500324051";
    ASSERT_TRUE(fixture.copy(olderRecord, "0.9", 2));
    clearUnfinishedSwaps(fixture.destination, *fixture.trash);
    EXPECT_EQ(bundleBuild(fixture.destination), 3);
    EXPECT_EQ(bundleBuild(olderRecord), 2);
}

// A quit or a crash can end the process just after any step of a swap; the next start's clean-up
// then settles what was left. Whatever the step, the old copy ends in its place or in the trash
// (recorded as the install, so putting it back returns it there), never deleted.
TEST(MoveToApplications, AStopAtAnyStepLeavesTheOldCopyInItsPlaceOrInTheTrash) {
    struct RefusingTrash final : platform::Trash {
        std::expected<fs::path, platform::TrashError> moveToTrash(const fs::path&) override {
            return std::unexpected(platform::TrashError{platform::TrashError::Kind::unsafeTrash});
        }
    };
    struct Case {
        const char* name;
        SwapStep stop;
        bool trashRefuses;
        std::int64_t installed;  // the build in ~/Applications after the clean-up
        std::int64_t trashed;    // the build in the trash, 0: none
        std::int64_t hidden;     // the build left hidden beside the install, 0: none
    };
    const Case cases[] = {
        {"staged", SwapStep::staged, false, 3, 0, 0},
        // The new copy under the old one's coming name goes to the trash in its stead.
        {"named", SwapStep::named, false, 3, 7, 0},
        {"exchanged", SwapStep::exchanged, false, 7, 3, 0},
        // The trash refused, the old copy is back; the new copy, not yet dropped, stays hidden
        // while the trash refuses it.
        {"put back", SwapStep::putBack, true, 3, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MoveFixture fixture;
        ASSERT_TRUE(fixture.copy(fixture.destination, "1.0", 3));
        RefusingTrash refusing;
        platform::Trash& trash = c.trashRefuses ? static_cast<platform::Trash&>(refusing)
                                                : static_cast<platform::Trash&>(*fixture.trash);
        const Verifier verified = [&](const fs::path& folder) {
            return fixture.signer.signature().hasSameSigner(folder);
        };
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)installIntoApplications(true, true, fixture.destination, fixture.source, verified,
                                          trash, RefusedTrash::putBack, {}, [&](SwapStep step) {
                                              if (step == c.stop) ::_exit(0);
                                          });
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the step was not reached";

        clearUnfinishedSwaps(fixture.destination, trash);

        EXPECT_EQ(bundleBuild(fixture.destination), c.installed);
        EXPECT_TRUE(fixture.signer.signature().hasSameSigner(fixture.destination));
        EXPECT_EQ(fs::exists(fixture.trashed) ? bundleBuild(fixture.trashed) : 0, c.trashed);
        if (c.trashed != 0) {
            const auto record =
                testing::fileContents(fixture.home / ".local/share/Trash/info/Duvela.trashinfo");
            EXPECT_NE(record.find("\nPath=" + fixture.destination.string() + "\n"),
                      std::string::npos)
                << record;
        }
        std::vector<std::int64_t> hidden;
        for (const auto& entry : fs::directory_iterator(fixture.destination.parent_path()))
            if (entry.path().filename().string().starts_with("."))
                hidden.push_back(bundleBuild(entry.path()));
        EXPECT_EQ(hidden,
                  c.hidden ? std::vector<std::int64_t>{c.hidden} : std::vector<std::int64_t>{});
    }
}

// The install gets a program's modes whatever the umask and whatever the modes of the copy it
// comes from: folders and what runs 0755, the rest (the licences among them) 0644.
TEST(MoveToApplications, TheInstallHasAProgramsModesUnderAnyUmask) {
    MoveFixture fixture;
    writeFile(fixture.source / CopyChecks::licensesName, "licences\n");
    fs::permissions(fixture.source / "bin" / "duvela", fs::perms(0700));
    fs::permissions(fixture.source / CopyChecks::licensesName, fs::perms(0600));
    fs::permissions(fixture.source / CopyChecks::buildInfoName, fs::perms(0640));
    ASSERT_TRUE(platform::writeBundleManifest(fixture.source, fixture.signer.privatePEM));
    const mode_t before = ::umask(077);
    fixture.run();
    ::umask(before);
    ASSERT_EQ(fixture.relaunched, std::vector<fs::path>{fixture.destination});
    std::map<std::string, unsigned> modes;
    struct stat facts {};
    ASSERT_EQ(::stat(fixture.destination.c_str(), &facts), 0);
    modes["."] = facts.st_mode & 07777;
    for (const auto& entry : fs::recursive_directory_iterator(fixture.destination)) {
        ASSERT_EQ(::lstat(entry.path().c_str(), &facts), 0);
        modes[entry.path().lexically_relative(fixture.destination).string()] =
            facts.st_mode & 07777;
    }
    for (const auto& [name, mode] : modes) {
        const bool runs = name == "." || name == "bin" || name == "bin/duvela";
        EXPECT_EQ(mode, runs ? 0755u : 0644u) << name;
    }
    EXPECT_TRUE(modes.contains(std::string(CopyChecks::licensesName)));
}

TEST(MoveToApplications, TamperedCopyIsNotLaunchedAndTheOldCopyStays) {
    MoveFixture fixture;
    ASSERT_TRUE(fixture.copy(fixture.destination, "1.0", 3));
    writeFile(fixture.source / "bin" / "duvela", "#!/bin/sh\necho 2.1\n");  // one byte changed
    fixture.run();
    ASSERT_EQ(fixture.moved().size(), 1u);
    EXPECT_EQ(fixture.moved()[0]["signature_ok"], false);
    ASSERT_EQ(fixture.failures.size(), 1u);
    EXPECT_EQ(fixture.failures[0].kind, MoveFailureNote::Kind::copyNotVerified);
    EXPECT_TRUE(fixture.relaunched.empty());
    EXPECT_EQ(bundleBuild(fixture.destination), 3);
    EXPECT_TRUE(fixture.signer.signature().hasSameSigner(fixture.destination));
    EXPECT_EQ(fixture.hiddenSiblings(), 0u);
    EXPECT_FALSE(fs::exists(fixture.home / ".local/share/Trash"));
    EXPECT_FALSE(fixture.move->moving());
}

TEST(MoveToApplications, FullDiskMidCopyKeepsTheOldCopy) {
    MoveFixture fixture;
    std::string big(1 << 20, 'x');
    writeFile(fixture.source / "share" / "data", big);
    ASSERT_TRUE(platform::writeBundleManifest(fixture.source, fixture.signer.privatePEM));
    const auto outcome = testing::runWithPrivateMounts([&]() -> std::string {
        const fs::path apps = fixture.destination.parent_path();
        fs::create_directories(apps);
        if (::mount("tmpfs", apps.c_str(), "tmpfs", 0, "size=256k") != 0) return "mount failed";
        fixture.copy(fixture.destination, "1.0", 3);
        fixture.run();
        if (testing::logLines(*fixture.logger, "move_to_applications_failed").size() != 1)
            return "failure not logged";
        if (fixture.failures.size() != 1 || !fixture.relaunched.empty()) return "not marked failed";
        // Told in the person's words, of the file as it would have been in the install.
        const auto& note = fixture.failures[0];
        if (note.kind != MoveFailureNote::Kind::copy ||
            note.reason != "ディスクの空きが足りません" ||
            !fs::path(note.file)
                 .lexically_relative(fixture.destination)
                 .string()
                 .starts_with("share") ||
            note.previous != fixture.destination.string() ||
            note.running != fixture.source.string())
            return "told wrong: " + note.reason + " " + note.file;
        if (bundleBuild(fixture.destination) != 3 ||
            !fixture.signer.signature().hasSameSigner(fixture.destination))
            return "old copy damaged";
        if (fixture.hiddenSiblings() != 0) return "staged copy left";
        return {};
    });
    if (!outcome.available) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(outcome.failure, "");
}

// ~/Applications on another file system than the trash: the trash refuses the replaced copy. The
// move was to send it there, so it goes back in its place and the move fails, logged; nothing of
// either copy is lost or left hidden beside the install.
TEST(MoveToApplications, AReplacedCopyTheTrashRefusesGoesBackInItsPlace) {
    MoveFixture fixture;
    const auto outcome = testing::runWithPrivateMounts([&]() -> std::string {
        const fs::path apps = fixture.destination.parent_path();
        fs::create_directories(apps);
        if (::mount("tmpfs", apps.c_str(), "tmpfs", 0, "size=4m") != 0) return "mount failed";
        if (!fixture.copy(fixture.destination, "1.0", 3)) return "no old copy";
        fixture.run();
        if (fixture.asked.size() != 1) return "not asked";
        const auto failed = testing::logLines(*fixture.logger, "move_to_applications_failed");
        if (failed.size() != 1 || !failed[0].contains("error") ||
            failed[0]["error"].get<std::string>().find("ゴミ箱") == std::string::npos)
            return "failure not logged";
        if (!fixture.moved().empty()) return "logged as moved";
        if (fixture.failures.size() != 1 || !fixture.relaunched.empty() || fixture.movedAt != 0)
            return "not marked failed";
        // The note says the old copy went back, why, and where both copies are.
        const auto& note = fixture.failures[0];
        if (note.kind != MoveFailureNote::Kind::trashRefused ||
            note.reason != "ゴミ箱とは別のディスクにあります" ||
            note.previous != fixture.destination.string() ||
            note.running != fixture.source.string())
            return "told wrong: " + note.reason;
        if (fixture.move->moving()) return "still moving";
        if (bundleBuild(fixture.destination) != 3 ||
            !fixture.signer.signature().hasSameSigner(fixture.destination))
            return "old copy not back in its place";
        if (fixture.hiddenSiblings() != 0) return "a copy left hidden beside the install";
        if (bundleBuild(fixture.source) != 7 ||
            !fixture.signer.signature().hasSameSigner(fixture.source))
            return "the running copy changed";
        return {};
    });
    if (!outcome.available) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(outcome.failure, "");
}

// The question says what is true of the copy in place: signatures only where this build has a
// signer, otherwise what the two copies' versions tell; the build number alone makes no version
// older or newer.
TEST(MoveToApplications, TheReplaceQuestionSaysWhatTheBuildInformationTells) {
    const CopyBuild v1b3{"1.0", 3}, v2b7{"2.0", 7}, v2b9{"2.1", 9}, v2b7other{"2.0-dev", 7},
        unknown{std::nullopt, 0}, v2b5{"2.0", 5}, v2b8{"2.0.0", 8}, v19b9{"1.9", 9};
    struct Case {
        const char* name;
        bool signedBuild;
        bool sameSigner;
        CopyBuild installed;
        const char* says;
    };
    const Case cases[] = {
        {"signed, older of the same signer", true, true, v1b3, "古いバージョンの Duvela を"},
        {"signed, another signer", true, false, v2b9, "署名が違います"},
        {"unsigned, older", false, false, v1b3, "古いバージョンの Duvela を"},
        {"unsigned, newer", false, false, v2b9, "このバージョンより新しいバージョンです"},
        {"unsigned, same version", false, false, v2b7, "同じバージョンの別のビルドです"},
        {"signed, same version in an older build", true, true, v2b5,
         "同じバージョンの別のビルドです"},
        {"unsigned, same version in a newer build", false, false, v2b8,
         "同じバージョンの別のビルドです"},
        {"unsigned, older version in a newer build", false, false, v19b9,
         "古いバージョンの Duvela を"},
        {"unsigned, same build number, other version", false, false, v2b7other,
         "この Duvela とは別のビルドです"},
        {"unsigned, no build information", false, false, unknown, "この Duvela とは別のビルドです"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationsProbe probe{true, c.sameSigner, c.installed.build < v2b7.build, c.installed,
                                v2b7};
        const auto question = MoveToApplications::replaceQuestion(probe, c.signedBuild);
        EXPECT_NE(question.informative.find(c.says), std::string::npos) << question.informative;
        if (!c.signedBuild) {
            EXPECT_EQ(question.informative.find("署名"), std::string::npos);
        }
        EXPECT_EQ(question.buttons, (std::vector<std::string>{"置き換える", "キャンセル"}));
    }
}

TEST(LaunchAtLogin, OnWritesAValidEntryOffRemovesIt) {
    testing::TemporaryDirectory root;
    platform::LinuxLoginItem item(root.path() / ".config", "app.duvela",
                                  root.path() / "Applications/Duvela/bin/duvela", "Duvela");
    const fs::path entry = root.path() / ".config/autostart/app.duvela.desktop";

    EXPECT_FALSE(setLaunchAtLogin(item, true, true, nullptr).changed);
    EXPECT_FALSE(fs::exists(entry));

    const auto on = setLaunchAtLogin(item, true, false, nullptr);
    EXPECT_TRUE(on.changed);
    EXPECT_FALSE(on.errorText);
    platform::LinuxProcessRunner runner;
    EXPECT_TRUE(runner.run({"/usr/bin/desktop-file-validate", entry.string()}, {}).exitedCleanly());
    EXPECT_EQ(item.status(), platform::LoginItemStatus::enabled);

    EXPECT_FALSE(setLaunchAtLogin(item, false, true, nullptr).errorText);
    EXPECT_FALSE(fs::exists(entry));

    // A failure names itself in the switch's text.
    platform::LinuxLoginItem broken(std::nullopt, "app.duvela", "/x", "Duvela");
    const auto failed = setLaunchAtLogin(broken, true, false, nullptr);
    ASSERT_TRUE(failed.errorText);
    EXPECT_TRUE(failed.errorText->starts_with("変えられませんでした（"));
}

}  // namespace
}  // namespace duvela
