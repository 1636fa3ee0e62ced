/*
 * Tests removal of the application at three levels: the rules for which files may be moved, the
 * removal sequence over doubles with a hand-advanced clock, and a full run with the Linux trash,
 * login item and secret store in a temporary home. The sequence starts at confirmRemoval, which
 * asks first, or at removeDuvela, which does not. It waits while a report is being built, asks the
 * engine to stop, removes the application's things and then calls terminate. Scripted answers
 * stand for the person, and results are read from the run log, the doubles and the folder tree.
 */
#include "Duvela/Support/SelfRemoval.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Duvela/Support/DuvelaRemoval.h"
#include "DuvelaCommon/KeychainStore.h"
#include "Platform/LoginItem/LinuxLoginItem.h"
#include "Platform/LoginItem/MemoryLoginItem.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Secret/LinuxSecretBackend.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Trash/LinuxTrash.h"
#include "Platform/Trash/RecordingTrash.h"
#include "tests/Duvela/Support/SupportFixtures.h"
#include "tests/support/LogLines.h"
#include "tests/support/PrivateSecretService.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;
using testing::listing;
using testing::writeFile;

constexpr std::uint64_t second = 1'000'000'000;
// The doubles and the full run both open the application's keychain under this service name; the
// full run adds an entry under another name to show that it survives.
const std::string pairingService = "app.duvela" + std::string(KeychainStore::pairingServiceSuffix);

// The alerts the removal showed, answered from a script (the index of the button to choose).
struct ScriptedAlerts {
    std::vector<SelfRemoval::Alert> shown;
    std::vector<std::size_t> answers;
    void install(SelfRemoval::Services& services) {
        services.showAlert = [this](const SelfRemoval::Alert& alert,
                                    std::function<void(std::size_t)> reply) {
            shown.push_back(alert);
            // The alert has just been added, so the n-th alert takes answers[n - 1]. When the
            // script has run out, the last button is chosen: with answers {1}, a second alert with
            // three buttons gets index 2. An alert therefore needs at least one button.
            const std::size_t answer = shown.size() <= answers.size() ? answers[shown.size() - 1]
                                                                      : alert.buttons.size() - 1;
            // Answers before showAlert returns, so the removal continues inside this call.
            reply(answer);
        };
    }
};

TEST(DuvelaRemoval, CrashRecordNamesAreTheApplicationsOnly) {
    // A name counts when it begins with Duvela, capital D, and its final extension is an accepted
    // one; the middle is free. Duvela-1.crash.txt fails because its final extension is txt.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Duvela-2026-12-16-210000.ips", true},
        {"Duvela_anything in between.crash", true},
        {"Duvela.diag", true},
        {"Duvela-1.hang", true},
        {"Duvela-1.spin", true},
        {"duvela-2026-12-16-210000.ips", false},
        {"Duvela-1.log", false},
        {"Duvela-1.crash.txt", false},
        {"Other-1.crash", false},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(DuvelaRemoval::isCrashRecord(name), expected) << name;
}

TEST(DuvelaRemoval, TouchesOnlyItemsBelowHomeThroughRealFolders) {
    testing::TemporaryDirectory root;
    const fs::path home = root.path() / "home";
    writeFile(root.path() / "elsewhere" / "precious", "keep");
    fs::create_directories(home / ".cache");
    // The first link is itself the item to move, while the second is a folder on the way to an
    // item. Following the second would lead out of home, so only paths through it are refused as
    // unsafeFolder.
    fs::create_directory_symlink(root.path() / "elsewhere", home / ".cache" / "duvela");
    fs::create_directory_symlink(root.path() / "elsewhere", home / "link");
    writeFile(home / ".config" / "duvela" / "settings.json", "{}");

    using Kind = DuvelaRemoval::Refusal::Kind;
    // The path with two ".." steps climbs from .config to home and then to the root folder, so it
    // ends at elsewhere, outside home. Home itself is refused too, since an item has to lie below
    // it.
    const std::vector<std::pair<fs::path, std::optional<Kind>>> cases = {
        {home / ".config" / "duvela" / "settings.json", std::nullopt},
        {home / ".cache" / "duvela", std::nullopt},  // the link itself may move
        {home / "link" / "precious", Kind::unsafeFolder},
        {home / ".config" / ".." / ".." / "elsewhere", Kind::outsideHome},
        {root.path() / "elsewhere" / "precious", Kind::outsideHome},
        {home, Kind::outsideHome},
    };
    for (const auto& [item, refusal] : cases) {
        const auto checked = DuvelaRemoval::checkOwnItem(home, item);
        if (refusal) {
            // An assertion that stops the test, because error() on the next line may be read only
            // after a failed check.
            ASSERT_FALSE(checked) << item;
            EXPECT_EQ(checked.error().kind, *refusal) << item;
        } else {
            EXPECT_EQ(checked, DuvelaRemoval::Presence::present) << item;
        }
    }

    // A link is moved as a link; what it leads to stays.
    platform::LinuxTrash trash(home / ".local" / "share");
    EXPECT_EQ(DuvelaRemoval::moveOwnItem(trash, home, home / ".cache" / "duvela"),
              DuvelaRemoval::Moved::moved);
    EXPECT_EQ(testing::fileContents(root.path() / "elsewhere" / "precious"), "keep");
    // is_symlink does not follow the link, so this passes only if the link itself reached the
    // trash, not a copy of the folder behind it.
    EXPECT_TRUE(fs::is_symlink(home / ".local/share/Trash/files/duvela"));
}

TEST(SelfRemoval, ClosingAlertListsWhatWasLeft) {
    const auto clean = SelfRemoval::closingAlert({});
    EXPECT_EQ(clean.style, SelfRemoval::Alert::Style::informational);
    EXPECT_EQ(clean.message, "Duvela を削除しました");
    EXPECT_EQ(clean.buttons, (std::vector<std::string>{"ファイアウォールの設定を開く", "終了"}));
    EXPECT_TRUE(clean.informative.starts_with("ファイアウォールの設定に残ることがあるもの：\n"));

    // One leftover is enough to change style, message and buttons. The list and the support hint
    // come first, and the firewall text of the clean case follows unchanged, which is why the
    // expected text ends with clean.informative.
    const auto partial = SelfRemoval::closingAlert({"Duvela のアプリ"});
    EXPECT_EQ(partial.style, SelfRemoval::Alert::Style::warning);
    EXPECT_EQ(partial.message, "一部を削除できませんでした");
    EXPECT_EQ(
        partial.informative,
        "・Duvela のアプリ\n\nサポートの「Duvela を削除したい」の手順で、残りを消してください。"
        "\n\n" +
            clean.informative);
    // The support button goes in before 終了, which stays last and so remains the choice
    // ScriptedAlerts makes when it has no answer left.
    EXPECT_EQ(partial.buttons,
              (std::vector<std::string>{"ファイアウォールの設定を開く", "サポートを開く", "終了"}));
    // Without the desktop's settings there is no button for them.
    EXPECT_EQ(SelfRemoval::closingAlert({"Duvela のアプリ"}, false).buttons,
              (std::vector<std::string>{"サポートを開く", "終了"}));
}

// A removal over doubles: the report wait's outcomes, where nothing may be removed, and the
// bounded engine stop.
struct RemovalOverDoubles {
    // Declared first and so destroyed last: the folder is still there while the logger and the
    // removal are torn down.
    testing::TemporaryDirectory root;
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::RecordingTrash> trash = std::make_shared<platform::RecordingTrash>();
    std::shared_ptr<platform::MemoryLoginItem> login =
        std::make_shared<platform::MemoryLoginItem>();
    std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>(
        pairingService, KeychainStore::Accessibility::afterFirstUnlock,
        std::make_shared<platform::MemorySecretBackend>());
    std::shared_ptr<RunLogger> logger;
    ScriptedAlerts alerts;
    // Read afresh through a lambda, so a test can end the report in the middle of a wait by
    // setting this to false. It starts as true, which makes removeDuvela wait.
    bool reportRunning = true;
    int stops = 0;
    int terminated = 0;
    std::shared_ptr<SelfRemoval> removal;

    // Seeds a login item, a secret and a cached file, so that a removal that goes ahead leaves
    // traces which removedNothing can detect.
    RemovalOverDoubles() {
        logger = *RunLogger::create(root.path() / "logs", "duvela-mac", false, std::nullopt);
        login->current = platform::LoginItemStatus::enabled;
        (void)keychain->save(Bytes{1}, "pairing");
        writeFile(root.path() / ".cache" / "duvela" / "x", "cached");
        SelfRemoval::Services services;
        services.main = main;
        services.logger = logger;
        services.paths = SupportPaths::underHome(root.path());
        services.trash = trash;
        services.loginItem = login;
        services.keychain = keychain;
        // This lambda and the ones below capture the fixture's address, so the fixture must stay
        // where it was built; a copy would share a removal that still points at the first one.
        services.reportRunning = [this] { return reportRunning; };
        services.stopAccepting = [this](std::function<void()>) { ++stops; };  // never completes
        services.terminate = [this] { ++terminated; };
        alerts.install(services);
        removal = SelfRemoval::make(std::move(services));
    }

    // A failed keychain read becomes an empty list and so fails the size check instead of passing
    // as untouched. Even a request to stop the engine counts as a change.
    bool removedNothing() const {
        return trash->moved.empty() && login->current == platform::LoginItemStatus::enabled &&
               keychain->accounts().value_or(std::vector<std::string>{}).size() == 1 && stops == 0;
    }
};

TEST(SelfRemoval, ReportWaitEndsInOneOfThreeWays) {
    enum class Ending { cancelled, stillBusy, buildFinished };
    for (const auto ending : {Ending::cancelled, Ending::stillBusy, Ending::buildFinished}) {
        SCOPED_TRACE(static_cast<int>(ending));
        RemovalOverDoubles fixture;
        fixture.removal->removeDuvela();
        // Five seconds are within the wait's limit, so with the report still running the removal
        // has to be waiting here, before the three endings part.
        fixture.main->advance(5 * second);
        ASSERT_TRUE(fixture.removal->waitingForReport());
        if (ending == Ending::cancelled) fixture.removal->cancelWait();
        if (ending == Ending::buildFinished) fixture.reportRunning = false;
        // One jump covers whichever limit applies: for stillBusy the end of the report wait, and
        // for buildFinished both noticing that the report ended and the whole bound on the engine
        // stop.
        fixture.main->advance(60 * second);

        // However the wait ends, it is logged once, and finished is true only when the report
        // itself came to an end.
        const auto waited = testing::logLines(*fixture.logger, "remove_duvela_report_waited");
        ASSERT_EQ(waited.size(), 1u);
        EXPECT_EQ(waited[0]["finished"], ending == Ending::buildFinished);
        EXPECT_FALSE(fixture.removal->waitingForReport());
        if (ending == Ending::buildFinished) {
            // Goes on: the stop is asked for and, since it never completes, its bound lets the
            // removal finish and quit.
            EXPECT_EQ(fixture.stops, 1);
            EXPECT_EQ(fixture.terminated, 1);
            EXPECT_TRUE(fixture.removal->quitAllowed());
            EXPECT_EQ(fixture.login->current, platform::LoginItemStatus::notRegistered);
            continue;
        }
        // Both endings without a finished report must leave the application usable: everything
        // still in place, no removal under way and no quit.
        EXPECT_TRUE(fixture.removedNothing());
        EXPECT_FALSE(fixture.removal->removing());
        EXPECT_EQ(fixture.terminated, 0);
        // A cancelled wait ends without an alert, since the person asked for it; a wait that ran
        // out has to explain itself with the busy alert.
        if (ending == Ending::cancelled) {
            EXPECT_EQ(
                testing::logLines(*fixture.logger, "remove_duvela_cancelled_while_waiting").size(),
                1u);
            EXPECT_TRUE(fixture.alerts.shown.empty());
        } else {
            EXPECT_EQ(
                testing::logLines(*fixture.logger, "remove_duvela_stopped_report_busy").size(), 1u);
            ASSERT_EQ(fixture.alerts.shown.size(), 1u);
            EXPECT_EQ(fixture.alerts.shown[0], SelfRemoval::busyAlert());
        }
    }
}

TEST(SelfRemoval, CancelledConfirmationChangesNothing) {
    RemovalOverDoubles fixture;
    // With no report to wait for, only the answer to the confirmation can hold the removal back.
    fixture.reportRunning = false;
    fixture.alerts.answers = {1};
    fixture.removal->confirmRemoval();
    // Gives a removal that started in spite of the answer time to show itself, as its delays need
    // the clock to move.
    fixture.main->advance(30 * second);
    EXPECT_TRUE(fixture.removedNothing());
    EXPECT_EQ(fixture.alerts.shown.at(0), SelfRemoval::confirmAlert());
    EXPECT_EQ(testing::logLines(*fixture.logger, "remove_duvela_cancelled").size(), 1u);
}

TEST(SelfRemoval, HungEngineStopIsBoundedThenRemovalFinishes) {
    RemovalOverDoubles fixture;
    fixture.reportRunning = false;
    fixture.removal->removeDuvela();
    // Halts one second short of the limit: the stop has been requested once, and nothing may go to
    // the trash while the engine might still be running.
    fixture.main->advance(SelfRemoval::stopLimitNs - second);
    EXPECT_EQ(fixture.stops, 1);
    EXPECT_TRUE(fixture.trash->moved.empty());
    // This second brings the wait to exactly stopLimitNs, which is enough for the removal to go on
    // without the engine's answer.
    fixture.main->advance(second);
    EXPECT_EQ(fixture.terminated, 1);
    EXPECT_FALSE(fixture.trash->moved.empty());
    // A failed read yields the one-element list {"?"}, so it cannot pass for an emptied keychain.
    EXPECT_EQ(fixture.keychain->accounts().value_or(std::vector<std::string>{"?"}).size(), 0u);
    // The run log was closed before it moved; the time-out stands in it.
    EXPECT_EQ(testing::logLines(*fixture.logger, "remove_duvela_stop_timed_out").size(), 1u);
    // With no event named, back() is the last line of the log, so nothing may be logged after
    // app_quit.
    EXPECT_EQ(testing::logLines(*fixture.logger).back()["event"], "app_quit");
}

// The whole removal in a throwaway HOME against a private Secret Service: the real trash, login
// item, secret store and run log.
TEST(SelfRemoval, RemovesEverythingOfTheApplicationAndNothingElse) {
    // Comes before any use of the secret store: once the test has been delegated, this process has
    // nothing more to do.
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    testing::TemporaryDirectory root;
    const fs::path home = root.path();
    const auto paths = SupportPaths::underHome(home);
    // The signing keys are kept outside home so that they stay out of the two listings compared at
    // the end.
    testing::TemporaryDirectory keyFolder;
    const testing::TestSigner signer(keyFolder.path());
    ASSERT_TRUE(signer.publicKey);
    // The copy has to be properly signed because installVerified below compares the folder's
    // signer with this key.
    ASSERT_TRUE(testing::makeSignedCopy(paths.installFolder(), "1.0", signer.privatePEM));

    // The application's things.
    auto backend = std::make_shared<platform::LinuxSecretBackend>();
    auto keychain = std::make_shared<KeychainStore>(
        pairingService, KeychainStore::Accessibility::afterFirstUnlock, backend);
    for (const auto* account : {"pairing", "device-A", "viewonly-A"})
        ASSERT_TRUE(keychain->save(Bytes{7, 7}, account));
    // Uses the same backend and the same account name, "pairing", under another service. A removal
    // that matched on the account alone would delete this entry too.
    KeychainStore foreign("org.example.notes", KeychainStore::Accessibility::afterFirstUnlock,
                          backend);
    ASSERT_TRUE(foreign.save(Bytes{9}, "pairing"));

    auto logger = *RunLogger::create(paths.logsFolder(), "duvela-mac", false, std::nullopt);
    writeFile(paths.logsFolder() / "duvela-mac-old.jsonl", "{}\n");
    writeFile(paths.crashFolder() / "Duvela-2026-12-01-100000.crash", "crash");
    writeFile(paths.crashFolder() / "Duvela-2026-12-02-100000.ips", "crash");
    // The small d puts this record outside the name rule, so it must stay in the crash folder
    // while its two neighbours go.
    writeFile(paths.crashFolder() / "duvela-2026-12-03-100000.crash", "look-alike");
    writeFile(paths.settingsFile(), "{\"format\":1}");
    writeFile(paths.settingsLockFile(), "");
    writeFile(paths.cacheFolder() / "thumbs", "cache");
    platform::LinuxLoginItem loginItem(paths.configHome, "app.duvela",
                                       paths.installFolder() / "bin" / "duvela", "Duvela");
    ASSERT_TRUE(loginItem.enable());
    // The removal gets a copy, yet status() is later asked of the first object. The check works
    // only because the registration lives outside the object, not in a member.
    auto login = std::make_shared<platform::LinuxLoginItem>(loginItem);

    // The person's own things, some beside the application's.
    writeFile(home / "Documents" / "notes.txt", "mine");
    writeFile(home / ".config" / "other" / "settings.json", "{}");
    writeFile(home / ".local" / "state" / "other" / "log", "x");
    // A link from the cache to the person's own folder: the cache must go with the link in it and
    // leave the contents of Documents alone.
    fs::create_directory_symlink(home / "Documents", paths.cacheFolder() / "docs");

    // Taken after the whole set-up and before the removal starts, so any difference found at the
    // end is the removal's doing.
    const auto before = listing(home);
    const fs::path trashFolder = home / ".local" / "share" / "Trash";

    ScriptedAlerts alerts;
    alerts.answers = {0, 1};  // remove; then "終了"
    auto main = std::make_shared<platform::ManualMainQueue>();
    int terminated = 0;
    SelfRemoval::Services services;
    services.main = main;
    services.logger = logger;
    services.paths = paths;
    services.trash = std::make_shared<platform::LinuxTrash>(home / ".local" / "share");
    services.loginItem = login;
    services.keychain = keychain;
    services.installVerified = [&](const fs::path& folder) {
        return signer.signature().hasSameSigner(folder);
    };
    services.runsFromUserInstall = true;
    services.facts = [] { return SelfRemoval::Facts{false, true, 2}; };
    services.reportRunning = [] { return false; };
    // Completes at once, so no time limit comes into play and runUntilIdle can finish the removal
    // without advancing the clock.
    services.stopAccepting = [](std::function<void()> done) { done(); };
    services.terminate = [&] { ++terminated; };
    alerts.install(services);
    auto removal = SelfRemoval::make(std::move(services));
    removal->confirmRemoval();
    main->runUntilIdle();

    ASSERT_EQ(terminated, 1);
    EXPECT_TRUE(removal->leftBehind().empty());
    ASSERT_EQ(alerts.shown.size(), 2u);
    // No desktop settings were given: the closing alert offers none.
    EXPECT_EQ(alerts.shown[1], SelfRemoval::closingAlert({}, false));

    // Comparing with an empty list, not just a size, makes a failed read count as a failure.
    EXPECT_EQ(keychain->accounts(), std::vector<std::string>{});
    // A failed read and a missing entry both become an empty optional here, so either one fails
    // the comparison.
    EXPECT_EQ(foreign.load("pairing").value_or(std::nullopt), std::optional<Bytes>(Bytes{9}));
    EXPECT_EQ(loginItem.status(), platform::LoginItemStatus::notRegistered);
    EXPECT_FALSE(fs::exists(paths.settingsFile()));
    EXPECT_FALSE(fs::exists(paths.settingsFolder()));

    // Items keep their last path component in the trash. The logs folder moves whole, taking the
    // old log and the current one with it.
    for (const std::string name : {"logs", "Duvela-2026-12-01-100000.crash",
                                   "Duvela-2026-12-02-100000.ips", "Duvela", "duvela"}) {
        // symlink_status looks at the entry itself, so a trashed link would be found even if its
        // target were gone.
        EXPECT_TRUE(fs::exists(fs::symlink_status(trashFolder / "files" / name))) << name;
        // The trash keeps a .trashinfo file for each item, which a file manager needs to put the
        // item back.
        EXPECT_TRUE(fs::is_regular_file(trashFolder / "info" / (name + ".trashinfo"))) << name;
    }
    // The last lines landed in the log file that went to the trash.
    const auto trashedLog = trashFolder / "files" / "logs" / logger->currentURL().filename();
    EXPECT_NE(testing::fileContents(trashedLog).find("\"app_quit\""), std::string::npos);

    // Nothing else changed: what is left is what was there, less the application's things.
    std::set<std::string> expected;
    // Prefixes of paths relative to home. The last one, ending in "crashes/D", covers both Duvela
    // records and spares the one with a small d.
    const std::vector<std::string> gone = {".cache/duvela",       ".config/duvela",
                                           ".config/autostart/",  ".local/state/duvela/logs",
                                           "Applications/Duvela", ".local/state/duvela/crashes/D"};
    for (const auto& path : before) {
        const bool removed = std::any_of(gone.begin(), gone.end(), [&](const std::string& prefix) {
            // The login entry inside autostart goes but the folder stays, so the folder's own
            // path, which equals the prefix, is left out of the match.
            return path.starts_with(prefix) && path != ".config/autostart/";
        });
        if (!removed) expected.insert(path);
    }
    std::set<std::string> after;
    for (const auto& path : listing(home))
        if (!path.starts_with(".local/share/")) after.insert(path);
    // The trash fills .local/share with new entries, so that part is left out of both sets.
    // Erasing does nothing if the folder was not there before.
    expected.erase(".local/share/");
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(fs::exists(paths.crashFolder() / "duvela-2026-12-03-100000.crash"));
    EXPECT_EQ(testing::fileContents(home / "Documents" / "notes.txt"), "mine");
}

}  // namespace
}  // namespace duvela
