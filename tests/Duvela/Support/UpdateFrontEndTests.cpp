/*
 * Puts the update front end between a scripted updater and real signed folders on disk, with a
 * main queue and a clock that the tests move by hand. An offer goes from the driver to its
 * delegate, which either keeps the install closure for later or lets it run at once; the closure
 * then asks for permission before it records a version as installed. Results are read from three
 * places: the versions the driver recorded, the updater's state and the logged events. The front
 * end has to be started before the first offer, because that is when the driver gets its delegate.
 */
#include "Duvela/Support/UpdateFrontEnd.h"

#include <gtest/gtest.h>

#include "Platform/Runtime/ManualQueue.h"
#include "tests/Duvela/Support/SupportFixtures.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;

// An updater that does what the test says, and installs the way a real one must: only what the
// delegate allows, replacing the running copy's version.
struct ScriptedDriver final : UpdateDriver {
    // Null until start() has run, so offer() has start() as its precondition.
    UpdateDriverDelegate* delegate = nullptr;
    bool canCheck = true;
    bool inSession = false;
    bool automatic = false;
    int checks = 0;
    // Display versions in install order. A refused offer adds nothing, which is how the tests tell
    // refusal from installation.
    std::vector<std::string> installed;

    void start(UpdateDriverDelegate* d) override { delegate = d; }
    bool canCheckForUpdates() const override { return canCheck; }
    bool sessionInProgress() const override { return inSession; }
    std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const override {
        return std::nullopt;
    }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool value) override { automatic = value; }
    void checkForUpdates() override { ++checks; }

    // A downloaded update that is ready: ask whether to postpone, else install at once.
    void offer(const UpdateItem& item) {
        // The item is captured by value because a postponed closure runs long after offer() has
        // returned. Permission is asked inside the closure, so a postponed update is checked when
        // it is installed, not when it was offered.
        auto install = [this, item] {
            if (!delegate->mayInstall(item)) return;
            delegate->willRelaunch();
            installed.push_back(item.displayVersion);
        };
        // True means that the delegate has kept the closure and will run it itself; calling it
        // here as well would install the update twice.
        if (!delegate->postponeRelaunch(item, install)) install();
    }
};

// Member order matters: the signer works in root's folder, so root is declared first. The hooks
// and services capture this, so a fixture must stay where it was built.
struct UpdateFixture {
    testing::TemporaryDirectory root;
    testing::TestSigner signer{root.path()};
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    AppUpdater updater;
    std::vector<std::pair<std::string, LogFields>> logged;
    bool streaming = false;
    // Seconds, read through nowS. Tests add to it, so a time window can pass without waiting.
    double now = 1000;
    std::shared_ptr<UpdateFrontEnd> frontEnd;

    explicit UpdateFixture(bool withDriver = true) {
        updater.setLog([this](std::string_view event, LogFields fields) {
            logged.emplace_back(std::string(event), std::move(fields));
        });
        // Reads the flag at the moment of asking, so a test can switch streaming between two
        // offers.
        updater.setRelaunchWouldInterrupt([this] { return streaming; });
        UpdateFrontEnd::Services services;
        services.main = main;
        // Without a driver the service is left unset while the fixture's own driver still exists,
        // so a test can show that nothing reached it.
        if (withDriver) services.driver = driver;
        services.runningVersion = "1.4.2";
        // A copy passes when it has the same signer as the fixture's signature; an unsigned copy,
        // or one changed after signing, does not.
        services.copyVerified = [this](const fs::path& folder) {
            return signer.signature().hasSameSigner(folder);
        };
        services.nowS = [this] { return now; };
        frontEnd = UpdateFrontEnd::make(updater, std::move(services));
        frontEnd->start();
    }

    // Makes a real copy on disk. The folder name carries the version and whether it is signed, so
    // a signed and an unsigned copy of one version do not overwrite each other.
    UpdateItem staged(const std::string& version, bool sign, bool critical = false) {
        const fs::path folder = root.path() / ("staged-" + version + (sign ? "-signed" : ""));
        EXPECT_TRUE(testing::makeSignedCopy(
            folder, version, sign ? std::optional<fs::path>(signer.privatePEM) : std::nullopt));
        return UpdateItem{version, critical, folder};
    }

    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& [event, fields] : logged) names.push_back(event);
        return names;
    }
};

// A manual check and the automatic setting must both be accepted and go nowhere: the unattached
// driver keeps automatic at false and its count at 0.
TEST(UpdateFrontEnd, WithoutADriverItCannotCheck) {
    UpdateFixture fixture(false);
    EXPECT_FALSE(fixture.updater.state().canCheck);
    fixture.frontEnd->checkForUpdates();
    fixture.updater.set(&AppUpdater::State::automaticallyChecks, true);
    EXPECT_FALSE(fixture.driver->automatic);
    EXPECT_EQ(fixture.driver->checks, 0);
}

TEST(UpdateFrontEnd, PostponedWhileAPhoneStreamsAndInstalledWhenListening) {
    UpdateFixture fixture;
    // Stops here without a key, since the offers below need signed copies and would otherwise fail
    // for a reason unrelated to postponing.
    ASSERT_TRUE(fixture.signer.publicKey);
    EXPECT_TRUE(fixture.updater.state().canCheck);
    fixture.streaming = true;
    fixture.driver->offer(fixture.staged("1.5.0", true));
    EXPECT_TRUE(fixture.driver->installed.empty());
    EXPECT_EQ(fixture.updater.state().postponedVersion, std::optional<std::string>("1.5.0"));

    // The phone leaves: the model's phase hook runs the postponed install.
    fixture.streaming = false;
    // Runs the closure kept from offer(), which explains the event order expected below:
    // postponed, installing, then about to relaunch.
    fixture.updater.installPostponedUpdate();
    EXPECT_EQ(fixture.driver->installed, std::vector<std::string>{"1.5.0"});
    EXPECT_FALSE(fixture.updater.state().postponedVersion);
    EXPECT_EQ(fixture.events(),
              (std::vector<std::string>{"update_relaunch_postpone", "update_postponed_installing",
                                        "update_will_relaunch"}));

    // While listening, and for a critical update while streaming, it installs at once.
    fixture.driver->offer(fixture.staged("1.6.0", true));
    fixture.streaming = true;
    fixture.driver->offer(fixture.staged("1.7.0", true, true));
    EXPECT_EQ(fixture.driver->installed, (std::vector<std::string>{"1.5.0", "1.6.0", "1.7.0"}));
}

TEST(UpdateFrontEnd, RelaunchFromThePanelInstallsAWaitingUpdateInstead) {
    UpdateFixture fixture;
    int relaunches = 0;
    const auto relaunch = [&] { ++relaunches; };
    // Nothing is postponed yet, so the call falls back to the plain relaunch callback.
    fixture.frontEnd->installPostponedOrRelaunch(false, false, false, relaunch);
    EXPECT_EQ(relaunches, 1);

    fixture.streaming = true;
    fixture.driver->offer(fixture.staged("1.5.0", true));
    fixture.frontEnd->installPostponedOrRelaunch(true, false, false, relaunch);  // relaunching
    fixture.frontEnd->installPostponedOrRelaunch(false, false, true, relaunch);  // removing
    // Of the two calls above just one reaches the callback, taking the count from 1 to 2, and
    // neither touches the waiting update.
    EXPECT_EQ(relaunches, 2);
    EXPECT_TRUE(fixture.driver->installed.empty());
    // With no flag set the waiting update takes the callback's place: it is installed and the
    // count stays at 2.
    fixture.frontEnd->installPostponedOrRelaunch(false, false, false, relaunch);
    EXPECT_EQ(relaunches, 2);
    EXPECT_EQ(fixture.driver->installed, std::vector<std::string>{"1.5.0"});
    const auto it = std::find_if(fixture.logged.begin(), fixture.logged.end(), [](const auto& l) {
        return l.first == "update_postponed_install";
    });
    // Fatal, because the next line dereferences the iterator.
    ASSERT_NE(it, fixture.logged.end());
    EXPECT_EQ(it->second.at("reason"), "relaunch");
}

TEST(UpdateFrontEnd, UnsignedTamperedOrOlderCopiesAreRefusedAndLogged) {
    UpdateFixture fixture;
    ASSERT_TRUE(fixture.signer.publicKey);
    // Signed first and changed afterwards, so a signature is present but no longer fits the
    // contents. At 2.0.1 it is newer than the running 1.4.2, which leaves the signature as the one
    // ground for refusal.
    auto tampered = fixture.staged("2.0.1", true);
    testing::writeFile(tampered.staged / "bin" / "duvela", "#!/bin/sh\necho changed\n");
    // An empty reason means that the item must be installed. 1.10.0 counts as newer than 1.4.2
    // because the parts compare as numbers, 10 against 4; compared as text it would sort before.
    const std::vector<std::pair<UpdateItem, std::string>> cases = {
        {fixture.staged("2.0.0", false), "signature"}, {tampered, "signature"},
        {fixture.staged("1.4.2", true), "not_newer"},  {fixture.staged("1.3.9", true), "not_newer"},
        {fixture.staged("1.10.0", true), ""},
    };
    for (const auto& [item, reason] : cases) {
        // Both lists are emptied so that the count and the last event belong to this item.
        fixture.logged.clear();
        fixture.driver->installed.clear();
        fixture.driver->offer(item);
        EXPECT_EQ(fixture.driver->installed.size(), reason.empty() ? 1u : 0u)
            << item.displayVersion;
        if (reason.empty()) continue;
        ASSERT_EQ(fixture.logged.back().first, "update_refused") << item.displayVersion;
        EXPECT_EQ(fixture.logged.back().second.at("reason"), reason);
    }
}

TEST(UpdateFrontEnd, OneRecheckPerRunOfFailedDownloads) {
    UpdateFixture fixture;
    const UpdateItem item{"1.5.0", false, {}};
    // Two failing cycles in a row: one re-check, started from the main queue.
    fixture.frontEnd->downloadFailed(item, -1);
    fixture.frontEnd->finishUpdateCycle(1);
    // The re-check is queued, so the driver is not asked to check from inside the call that ends
    // its cycle.
    EXPECT_EQ(fixture.driver->checks, 0);
    fixture.main->runUntilIdle();
    EXPECT_EQ(fixture.driver->checks, 1);
    fixture.frontEnd->downloadFailed(item, -1);
    fixture.frontEnd->finishUpdateCycle(1);
    fixture.main->runUntilIdle();
    EXPECT_EQ(fixture.driver->checks, 1);
    // A clean cycle re-arms it; a busy updater past the window drops it quietly.
    fixture.frontEnd->finishUpdateCycle(1);
    // A session in progress keeps the re-check from starting, so it stays pending while the clock
    // moves on.
    fixture.driver->inSession = true;
    fixture.frontEnd->downloadFailed(item, -1);
    fixture.frontEnd->finishUpdateCycle(0);
    fixture.main->runUntilIdle();
    // Takes the clock from 1000 to 1061, past the window, before the driver reports that it is
    // free.
    fixture.now += 61;
    fixture.driver->inSession = false;
    fixture.frontEnd->driverStateChanged();
    fixture.main->runUntilIdle();
    EXPECT_EQ(fixture.driver->checks, 1);
    // The pending time is cleared as well, so a later state change finds nothing left to start.
    EXPECT_FALSE(fixture.updater.state().recheck.pendingSinceS);
}

}  // namespace
}  // namespace duvela
