// The pairing flow plugged into the model as the application does it, on the manual queue with a
// fake engine: the launch runs the flow's steps, an accept start finishes what the launch left
// (a deferred migration, a pending reconcile) before it builds the listener's keys, and every
// engine gets the flow's keys, the computer's pairing id and a verifier over the device secrets.
#include <gtest/gtest.h>

#include "Duvela/Assembly/PairingHookup.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/DuvelaMacCore/Trust/FakeSecretStore.h"
#include "tests/support/FakeEngine.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

using testing::key32;

struct HookedModel {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::MemorySettingsStore> store =
        std::make_shared<platform::MemorySettingsStore>();
    std::shared_ptr<testing::FakeSecretStore> keychain =
        std::make_shared<testing::FakeSecretStore>();
    testing::TemporaryDirectory temp;
    std::shared_ptr<RunLogger> logger;
    std::vector<EngineOptions> engines;
    // Whether a migration still waited when each engine was made.
    std::vector<bool> migrationPendingAtStart;
    std::shared_ptr<PairingLink> link;
    std::shared_ptr<MacAppModel> model;
    std::shared_ptr<PairingFlow> flow;
    // Work the model sends away from the main queue (the whole keychain read): run at once, or
    // kept until the test runs it when `holdBackground`.
    bool holdBackground = false;
    std::vector<std::function<void()>> held;
    // The pairing flow's continuous clock: steps by `clockStepNs` at each reading.
    std::uint64_t nowNs = 1'000'000'000;
    std::uint64_t clockStepNs = 0;

    void make() {
        (void)store->set("didShowWelcome", true);
        logger = *RunLogger::create(temp.path(), RunLogger::applicationName, false, std::nullopt);
        MacAppModel::Services s;
        s.main = main;
        s.settings = store;
        s.system.loginItemStatus = [] { return LoginItemStatus::notRegistered; };
        s.screenCaptureGranted = [] { return true; };
        s.makeLogger = [this] { return logger; };
        s.engineOptions = [] {
            EngineOptions o;
            o.fps = 30;
            return o;
        };
        s.makeEngine = [this](EngineOptions o, std::shared_ptr<RunLogger>)
            -> std::expected<std::shared_ptr<EngineApi>, EngineOptions::Invalid> {
            engines.push_back(o);
            migrationPendingAtStart.push_back(model->state().pairingMigrationPending);
            return std::make_shared<testing::FakeEngine>(o);
        };
        s.background = [this](std::function<void()> work) {
            if (holdBackground)
                held.push_back(std::move(work));
            else
                work();
        };
        link = fillPairingServices(s, keychain);
        model = MacAppModel::make(std::move(s), std::nullopt);
        PairingFlow::Services f;
        f.keychain = keychain;
        f.machineFingerprint = [] { return std::optional<std::string>(std::string(64, 'c')); };
        f.continuousNowNs = [this] { return nowNs += clockStepNs; };
        flow = PairingFlow::make(model, std::move(f));
        attachPairingFlow(*model, flow, *link);
    }
    void storeList(const std::vector<PairedDevice>& devices) {
        (void)store->set(PairingRegistry::listKey, *PairingRegistry::encodeList(devices));
    }
    // A pairing granted as the pairing server grants one: the secret stored, cached and listed.
    void pairMeanwhile(const std::string& id, const Bytes& secret) {
        ASSERT_TRUE(keychain->save(secret, std::string(PairingRegistry::secretPrefix) + id));
        model->deviceSecrets().store(id, secret);
        auto book = flow->pairingState();
        const auto added = book.add(id, "iPhone", std::nullopt, ReferenceDate{800'000'100},
                                    std::nullopt, PairingBook::deviceLimit);
        flow->storePairingState(book);
        ASSERT_TRUE(flow->applyPairingEffects(added.effects));
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> result;
        for (const auto& device : model->state().devices) result.push_back(device.id);
        return result;
    }
    std::vector<std::string> storedIDs() const {
        std::vector<std::string> result;
        for (const auto& device :
             PairingRegistry::decodeList(store->value(PairingRegistry::listKey)).devices)
            result.push_back(device.id);
        return result;
    }
    std::size_t wholeReads() const {
        return static_cast<std::size_t>(
            std::count(keychain->calls.begin(), keychain->calls.end(), std::string("list")));
    }
    std::size_t count(std::string_view event) const {
        return testing::logLines(*logger, event).size();
    }
};

PairedDevice phone(std::string id) {
    return PairedDevice(std::move(id), "iPhone", "iPhone18,1", ReferenceDate{800'000'000});
}

// Phones A and B listed and in the keychain, with the shared pairing key; this version's format,
// and no accepting on launch.
void storeTwoPairedPhones(HookedModel& rig) {
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    (void)rig.store->set("acceptOnLaunch", false);
    rig.storeList({phone("A"), phone("B")});
    rig.keychain->items["device:A"] = key32(1);
    rig.keychain->items["device:B"] = key32(2);
    rig.keychain->items["pairing-key"] = key32(7);
}

TEST(PairingHookup, TheAcceptStartFinishesADeferredMigrationBeforeTheKeys) {
    HookedModel rig;
    rig.storeList({phone("P1")});
    rig.keychain->items["device:P1"] = key32(1);
    rig.keychain->items["pairing-key"] = key32(7);
    rig.keychain->failingReads.insert("pairing-key");
    (void)rig.store->set("acceptOnLaunch", false);
    rig.make();
    rig.model->finishLaunching();
    rig.main->runUntilIdle();
    // The launch ran the flow's steps: the identity, then the migration, deferred.
    EXPECT_TRUE(rig.model->state().pairingMigrationPending);
    EXPECT_EQ(rig.count("pairing_migration_deferred"), 1u);
    ASSERT_TRUE(rig.engines.empty());

    rig.keychain->failingReads.clear();
    rig.model->startAccepting(true, "macStopped");
    rig.main->runUntilIdle();
    EXPECT_FALSE(rig.model->state().pairingMigrationPending);
    EXPECT_EQ(rig.count("pairing_migrated"), 1u);
    ASSERT_EQ(rig.engines.size(), 1u);
    EXPECT_EQ(rig.migrationPendingAtStart, std::vector<bool>{false});
    const auto& options = rig.engines[0];
    ASSERT_TRUE(rig.link->keys);
    EXPECT_EQ(options.pairingKey, rig.link->keys->shared);
    EXPECT_EQ(options.linkSecrets, rig.link->keys->links);
    EXPECT_EQ(options.macID, rig.flow->macPairingID());
    EXPECT_EQ(options.fps, 30);
}

TEST(PairingHookup, TheAcceptStartRunsAPendingReconcileAndTheVerifierAnswersFromTheSecrets) {
    HookedModel rig;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    (void)rig.store->set("acceptOnLaunch", false);
    rig.storeList({phone("A")});
    rig.keychain->items["device:A"] = key32(1);
    rig.make();
    rig.model->finishLaunching();
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.count("pairing_secrets_loaded"), 1u);

    // A phone's secret written by another copy while this one ran: the next start reconciles.
    rig.keychain->items["device:B"] = key32(2);
    (void)rig.store->set(PairingRegistry::reconcileKey, true);
    rig.model->startAccepting(true, "macStopped");
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.count("pairing_secrets_loaded"), 2u);
    ASSERT_EQ(rig.engines.size(), 1u);
    const auto verify = rig.engines[0].deviceVerifier;
    ASSERT_TRUE(verify);
    const auto known = [](const DeviceLookup& lookup, const Bytes& secret) {
        return lookup.kind == DeviceLookup::Kind::known && lookup.secret == secret;
    };
    EXPECT_TRUE(known(verify("A"), key32(1)));
    EXPECT_TRUE(known(verify("B"), key32(2)));
    EXPECT_EQ(verify("Z").kind, DeviceLookup::Kind::unknown);

    // A removed phone is never answered again, the listener keeps running.
    rig.flow->removeDevice("A");
    rig.main->runUntilIdle();
    EXPECT_EQ(verify("A").kind, DeviceLookup::Kind::unknown);

    // The screens sleeping expire the pairing: the screen stays on its expired view and the
    // server stops.
    rig.flow->openPairingScreen(std::string(PairingScreens::windowScreen));
    ASSERT_FALSE(rig.model->state().pairingScreens.viewers.empty());
    rig.model->handleWorkspaceSleep(true);
    EXPECT_FALSE(rig.model->state().pairingScreens.viewers.empty());
    EXPECT_TRUE(rig.model->state().pairingScreens.expired);
    EXPECT_FALSE(rig.flow->pairingServerRunning());
    const auto expired = testing::logLines(*rig.logger, "pairing_expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0]["reason"], "screens_sleep");
}

bool known(const DeviceLookup& lookup, const Bytes& secret) {
    return lookup.kind == DeviceLookup::Kind::known && lookup.secret == secret;
}

// A long list never holds up the start: accepting starts while the whole keychain read has not
// answered, and a listed phone that comes meanwhile is answered by the lookup of its own secret.
TEST(PairingHookup, AcceptingStartsBeforeTheWholeReadAndAPhoneIsLookedUpAlone) {
    HookedModel rig;
    storeTwoPairedPhones(rig);
    rig.holdBackground = true;
    rig.make();
    rig.model->finishLaunching();
    rig.model->startAccepting(true, "macStopped");
    rig.main->runUntilIdle();
    ASSERT_EQ(rig.engines.size(), 1u);
    EXPECT_EQ(rig.wholeReads(), 0u);
    EXPECT_EQ(rig.count("pairing_secrets_loaded"), 0u);
    EXPECT_EQ(rig.ids(), (std::vector<std::string>{"A", "B"}));

    const auto verify = rig.engines[0].deviceVerifier;
    ASSERT_TRUE(verify);
    EXPECT_TRUE(known(verify("A"), key32(1)));
    EXPECT_TRUE(known(verify("B"), key32(2)));
    EXPECT_EQ(verify("Z").kind, DeviceLookup::Kind::unknown);
    EXPECT_EQ(rig.wholeReads(), 0u);

    // The read lands: every listed phone is known without a lookup of its own.
    ASSERT_EQ(rig.held.size(), 1u);
    rig.held[0]();
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.count("pairing_secrets_loaded"), 1u);
    rig.keychain->calls.clear();
    EXPECT_TRUE(known(verify("B"), key32(2)));
    EXPECT_EQ(rig.keychain->calls, std::vector<std::string>{});
}

// The keychain answers one caller at a time: the launch's own lookups (the pairing key, the first
// phones' link keys for the listener) are made before the whole read begins, never behind it.
TEST(PairingHookup, TheWholeReadBeginsAfterTheLaunchsOwnLookups) {
    HookedModel rig;
    storeTwoPairedPhones(rig);
    rig.make();
    // Accepting starts within the launch step, as accepting on launch does.
    rig.model->finishLaunching();
    rig.model->startAccepting(true, "macStopped");
    rig.main->runUntilIdle();
    ASSERT_EQ(rig.engines.size(), 1u);
    EXPECT_EQ(rig.wholeReads(), 1u);
    const auto& calls = rig.keychain->calls;
    const auto at = [&](const std::string& call) {
        return std::ranges::find(calls, call) - calls.begin();
    };
    for (const auto* lookup : {"load:pairing-key", "load:device:A", "load:device:B"})
        EXPECT_LT(at(lookup), at("list")) << lookup;
}

// A keychain slow to answer each lookup (one that searches every item) ends the lookups made alone
// for the listener early, so the launch does not hold the main queue for a stop.
TEST(PairingHookup, TheLinkKeyLookupsWhileTheReadIsUnderWayStopAtTheirTimeBudget) {
    HookedModel rig;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    (void)rig.store->set("acceptOnLaunch", false);
    rig.storeList({phone("A"), phone("B"), phone("C"), phone("D")});
    for (const auto* id : {"A", "B", "C", "D"})
        rig.keychain->items[std::string("device:") + id] = key32(1);
    rig.keychain->items["pairing-key"] = key32(7);
    rig.holdBackground = true;
    rig.make();
    rig.model->finishLaunching();
    // Each lookup takes 50 ms on the flow's clock: after three, the 150 ms are spent.
    rig.clockStepNs = 50'000'000;
    rig.model->startAccepting(true, "macStopped");
    rig.main->runUntilIdle();
    ASSERT_EQ(rig.engines.size(), 1u);
    std::vector<std::string> lookedUp;
    for (const auto& call : rig.keychain->calls)
        if (call.starts_with("load:device:")) lookedUp.push_back(call.substr(12));
    EXPECT_EQ(lookedUp, (std::vector<std::string>{"A", "B", "C"}));
}

// The read that lands late is judged against the list as it is then: what was paired, removed or
// renamed meanwhile stays, and the rules that keep a person's phones hold as they did at the start.
TEST(PairingHookup, AReadThatLandsLateUndoesNothingMadeMeanwhile) {
    struct Case {
        std::string name;
        bool pending;
        bool listLost;
        bool locked;
        std::vector<std::string> ids;     // after the read
        std::vector<std::string> stored;  // the stored list after the read
        bool orphanKept;                  // O, in the keychain and never listed
    };
    const std::vector<Case> cases = {
        // The orphan O is deleted; the phone paired and the one removed meanwhile stay as made.
        {"settled", false, false, false, {"A", "N"}, {"A", "N"}, false},
        // A pending reconcile restores O, beside the phone paired meanwhile.
        {"pending", true, false, false, {"A", "N", "O"}, {"A", "N", "O"}, true},
        // A list lost at the start: the pairing's new list does not make the others orphans.
        {"lost list", false, true, false, {"N", "A", "O", "R"}, {"N", "A", "O", "R"}, true},
        // A locked keychain keeps every phone and deletes nothing.
        {"locked", false, false, true, {"A", "N"}, {"A", "N"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookedModel rig;
        (void)rig.store->set(PairingRegistry::formatKey, 2);
        (void)rig.store->set("acceptOnLaunch", false);
        if (c.pending) (void)rig.store->set(PairingRegistry::reconcileKey, true);
        if (c.listLost)
            (void)rig.store->set(PairingRegistry::listKey, Bytes{'{', 'x'});
        else
            rig.storeList({phone("A"), phone("R")});
        rig.keychain->items["device:A"] = key32(1);
        rig.keychain->items["device:R"] = key32(3);
        rig.keychain->items["device:O"] = key32(4);
        if (c.locked) rig.keychain->failingReads.insert("device:A");
        rig.holdBackground = true;
        rig.make();
        rig.model->finishLaunching();
        rig.main->runUntilIdle();
        // The read answers with the keychain as it was at the start ...
        ASSERT_EQ(rig.held.size(), 1u);
        rig.held[0]();
        rig.keychain->failingReads.clear();
        // ... and lands after a phone was removed, one paired and one renamed.
        if (!c.listLost) rig.flow->removeDevice("R");
        rig.pairMeanwhile("N", key32(5));
        rig.flow->setNickname("N", "Work");
        rig.main->runUntilIdle();

        EXPECT_EQ(rig.count("pairing_secrets_loaded"), 1u);
        EXPECT_EQ(rig.ids(), c.ids);
        EXPECT_EQ(rig.storedIDs(), c.stored);
        EXPECT_TRUE(rig.keychain->items.contains("device:N"));
        EXPECT_EQ(rig.keychain->items.contains("device:R"), c.listLost);
        EXPECT_EQ(rig.keychain->items.contains("device:O"), c.orphanKept);
        EXPECT_EQ(rig.model->state().deviceNicknames.at("N"), "Work");
        EXPECT_EQ(rig.count("keychain_delete_failed"), 0u);
        EXPECT_FALSE(rig.store->value(PairingRegistry::reconcileKey));
        EXPECT_EQ(rig.model->deviceSecrets().secret("N"), std::optional(key32(5)));
        EXPECT_EQ(rig.model->deviceSecrets().secret("R").has_value(), c.listLost);
    }
}

}  // namespace
}  // namespace duvela
