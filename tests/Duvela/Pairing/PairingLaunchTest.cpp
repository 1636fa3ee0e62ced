// The pairing identity and the launch's pairing steps over a keychain in memory.
#include <gtest/gtest.h>

#include "Duvela/Model/DemoData.h"
#include "DuvelaMacCore/Trust/MacIdentity.h"
#include "tests/Duvela/Pairing/PairingFlowRig.h"

namespace duvela {
namespace {

using testing::key32;
using testing::PairingRig;
using testing::phone;

// A well-formed UUID, so the flow has no reason to replace it unless the machine has changed.
const std::string storedID = "5E0A2D14-7C3B-4A11-9D8E-112233445566";
// The same value as the rig's default fingerprint; elsewhere differs from it in content but not in
// length.
const std::string here(64, 'a');
const std::string elsewhere(64, 'b');

// Each case seeds a stored id and fingerprint, asks once for the pairing id and checks what was
// kept, made new or cleared.
TEST(PairingIdentity, DecidesFromTheStoredIdentityAndTheFingerprint) {
    struct Case {
        const char* name;
        // The first two are what the settings hold from an earlier run; current is what the
        // machine reports now.
        std::optional<std::string> id, machine, current;
        std::optional<std::string> expectID;  // none: a new one
        std::optional<std::string> expectMachine;
        bool reset;
    };
    // A reset needs two known fingerprints that differ, as in the last case: b stored, a now. If
    // either is missing the phones stay. An id that is not a UUID is replaced, but that alone
    // resets nothing.
    const Case cases[] = {
        {"first launch", {}, {}, here, {}, here, false},
        {"first launch, no fingerprint", {}, {}, {}, {}, {}, false},
        {"not a UUID", "hello", here, here, {}, here, false},
        {"same machine", storedID, here, here, storedID, here, false},
        {"fingerprint unreadable now", storedID, here, {}, storedID, here, false},
        {"fingerprint first readable", storedID, {}, here, storedID, here, false},
        {"another machine", storedID, elsewhere, here, {}, here, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairingRig rig;
        if (c.id) (void)rig.store->set(MacIdentity::idKey, *c.id);
        if (c.machine) (void)rig.store->set(MacIdentity::machineKey, *c.machine);
        (void)rig.store->set("hasPairedOnce", true);
        // A phone, its secret and the shared key are there in each case, so a reset has something
        // to clear and the other cases show that nothing was lost.
        rig.storeList({phone("P1")});
        rig.fake->items["device:P1"] = key32(1);
        rig.fake->items["pairing-key"] = key32(9);
        rig.fingerprint = c.current;
        // No launch() follows: asking for the id is enough to bring about the decision and the
        // reset.
        auto& flow = rig.make();

        const auto id = flow.macPairingID();
        if (c.expectID) {
            EXPECT_EQ(id, *c.expectID);
        } else {
            EXPECT_TRUE(MacIdentity::isUUID(id)) << id;
            // A new id must also differ from the rejected one, which for the third case is
            // "hello".
            EXPECT_NE(id, c.id.value_or(""));
        }
        // The answer is saved at once, or the next run would make another id and appear as a
        // different Mac.
        EXPECT_EQ(rig.store->string(MacIdentity::idKey), id);
        // A fingerprint that cannot be read now leaves the stored one in place; one that is read
        // for the first time is added.
        EXPECT_EQ(rig.store->string(MacIdentity::machineKey), c.expectMachine);
        EXPECT_EQ(rig.lines("pairing_machine_changed").size(), c.reset ? 1u : 0u);
        EXPECT_EQ(rig.ids().empty(), c.reset);
        // The secret and the shared key go together with the list. A secret left behind could
        // bring the phone back when a list is rebuilt.
        EXPECT_EQ(rig.fake->items.contains("device:P1"), !c.reset);
        EXPECT_EQ(rig.fake->items.contains("pairing-key"), !c.reset);
        // After a reset the setting is stored as false, not removed.
        EXPECT_EQ(rig.store->boolean("hasPairedOnce"), std::optional(!c.reset));
        // Decided once: a fingerprint that changes later in the run resets nothing.
        rig.fingerprint = std::string(64, 'c');
        EXPECT_EQ(flow.macPairingID(), id);
        EXPECT_EQ(rig.lines("pairing_machine_changed").size(), c.reset ? 1u : 0u);
    }
}

// Every call that would write in a normal run is made here, and the store and the keychain are
// checked at the end, after the last of them.
TEST(PairingIdentity, ADemoAnswersTheDemoIdentityAndTouchesNothing) {
    PairingRig rig;
    auto& flow = rig.make("pairing-first");
    EXPECT_EQ(flow.macPairingID(), "5B1B6C58-2F4A-4C0E-9C8D-0A1B2C3D4E5F");
    // The launch steps run in a demo too, so each has to leave the settings and the keychain alone
    // by itself.
    rig.launch();
    flow.resetLinkKeys();
    EXPECT_EQ(flow.sharedPairingKey(), DemoData::pairingKey());
    const auto keys = flow.refreshLinkKeys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->shared, DemoData::pairingKey());
    // The demo has its shared key but no links, and the reset just before has not changed that.
    EXPECT_TRUE(keys->links.empty());
    EXPECT_TRUE(rig.fake->calls.empty());
    EXPECT_TRUE(rig.store->values().empty());
}

TEST(PairingIdentity, TheLegacySparesItemIsDeletedQuietlyWhenMissing) {
    PairingRig rig;
    // This is the macOS keychain's status for an item that is not there. Having nothing to delete
    // is the normal case and is not logged.
    rig.fake->failingDeletes["link-spares"] = -25300;
    auto& flow = rig.make();
    flow.purgeLegacyLinkKeys();
    // Any other status is a real failure. The fake now answers with this one, so the second purge
    // must log it.
    rig.fake->failingDeletes["link-spares"] = -25293;
    flow.purgeLegacyLinkKeys();
    const auto lines = rig.lines("keychain_delete_failed");
    // Two purges ran and one line was written, the one for the second status.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["account"], "link_spares");
    EXPECT_EQ(lines[0]["status"], "-25293");
}

// Three phones are listed, and GOOD alone has a usable secret. GONE has none and SHORT has one of
// the wrong length, so both leave the list.
TEST(PairingLaunch, ReconcileKeepsUnreadablePhonesAndDropsThoseWithoutASecret) {
    PairingRig rig;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    rig.storeList({phone("GOOD"), phone("GONE"), phone("SHORT")});
    rig.fake->items["device:GOOD"] = key32(1);
    // One byte short of the 32 that a secret must have; it counts as no secret.
    rig.fake->items["device:SHORT"] = Bytes(31, 2);
    // A secret with no phone in the list. The list can be read and no reconcile is pending, so the
    // list is believed and the item is deleted.
    rig.fake->items["device:ORPHAN"] = key32(4);
    rig.fake->items["viewonly:GONE"] = Bytes{1};
    rig.make();
    rig.launch();

    EXPECT_EQ(rig.ids(), (std::vector<std::string>{"GOOD"}));
    // The shorter list is saved as well; otherwise the next launch would start from three phones
    // again.
    EXPECT_EQ(rig.storedIDs(), rig.ids());
    EXPECT_FALSE(rig.fake->items.contains("device:ORPHAN"));
    EXPECT_FALSE(rig.fake->items.contains("viewonly:GONE"));
    // The launch leaves the secret in the model's memory, where it can be had without another
    // keychain read.
    EXPECT_EQ(rig.model->deviceSecrets().cached("GOOD"), key32(1));
    const auto lines = rig.lines("pairing_secrets_loaded");
    ASSERT_EQ(lines.size(), 1u);
    // The whole line is compared, so an extra field fails too. The two times differ from run to
    // run and are taken from the line itself.
    EXPECT_EQ(lines[0], (nlohmann::json{{"event", "pairing_secrets_loaded"},
                                        {"t", lines[0]["t"]},
                                        {"mono_s", lines[0]["mono_s"]},
                                        {"rows_before", 3},
                                        {"rows_after", 1},
                                        {"loaded", 1},
                                        {"read_errors", 0},
                                        {"orphans_removed", 1}}));
}

// The keychain is read in one search; an item that cannot be read (a locked keyring) fails it
// whole, and then every listed phone stays and nothing is removed.
TEST(PairingLaunch, AKeychainThatCannotBeReadKeepsEveryPhoneAndRemovesNothing) {
    PairingRig rig;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    rig.storeList({phone("GOOD"), phone("LOCKED")});
    rig.fake->items["device:GOOD"] = key32(1);
    rig.fake->items["device:LOCKED"] = key32(3);
    // One failing item is enough to make the whole search fail, so GOOD cannot be read either.
    rig.fake->failingReads.insert("device:LOCKED");
    rig.fake->items["device:ORPHAN"] = key32(4);
    rig.make();
    rig.launch();

    EXPECT_EQ(rig.ids(), (std::vector<std::string>{"GOOD", "LOCKED"}));
    // Without a full reading there is no telling an orphan from a secret in use, so nothing may be
    // deleted.
    EXPECT_TRUE(rig.fake->items.contains("device:ORPHAN"));
    const auto line = rig.lines("pairing_secrets_loaded").at(0);
    // Both listed phones count as errors, although just one item was set to fail.
    EXPECT_EQ(line["read_errors"], 2);
    EXPECT_EQ(line["orphans_removed"], 0);
}

// The migration drops every phone: only a format that reads as an older one starts it. A marker
// of the wrong kind (edited by hand, written by a tool) is reconciled like the current format.
TEST(PairingLaunch, AFormatMarkerThatCannotBeReadIsNeverMigrated) {
    // Each value has the wrong type, even where it looks like a format number. Reading "1" as the
    // number 1 would start a migration and cost the user every phone.
    const std::pair<const char*, platform::SettingValue> cases[] = {
        {"text", platform::SettingValue(std::string("2"))},
        {"real", platform::SettingValue(2.0)},
        {"text of an old format", platform::SettingValue(std::string("1"))},
        {"bool", platform::SettingValue(true)},
    };
    for (const auto& [name, stored] : cases) {
        SCOPED_TRACE(name);
        PairingRig rig;
        (void)rig.store->set(PairingRegistry::formatKey, stored);
        rig.storeList({phone("P1")});
        // The phone and the shared key are what a migration would destroy, so they show whether
        // one ran.
        rig.fake->items["device:P1"] = key32(1);
        rig.fake->items["pairing-key"] = key32(7);
        auto& flow = rig.make();
        rig.launch();
        // Called directly as well, since a migration could also be finished after the launch; here
        // there is none to finish.
        flow.finishPairingMigration();

        EXPECT_EQ(rig.ids(), std::vector<std::string>{"P1"});
        EXPECT_EQ(rig.fake->items["device:P1"], key32(1));
        EXPECT_TRUE(rig.lines("pairing_migrated").empty());
        // The reconcile ran once, in place of the migration.
        EXPECT_EQ(rig.lines("pairing_secrets_loaded").size(), 1u);
        // The marker stays exactly as it was found and is not corrected to 2.
        EXPECT_EQ(rig.store->value(PairingRegistry::formatKey), stored);
    }
}

// The secrets in the keychain are enough to rebuild the list. The missing and the unreadable list
// give the same phones and differ in the backup alone.
TEST(PairingLaunch, ALostListIsRestoredFromTheKeychain) {
    struct Case {
        const char* name;
        // None means there is no list at all. The other case holds a JSON text that breaks off
        // after two characters.
        std::optional<platform::SettingValue> stored;
    };
    const Case cases[] = {
        {"missing", std::nullopt},
        {"unreadable", platform::SettingValue(Bytes{'[', '{'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairingRig rig;
        (void)rig.store->set(PairingRegistry::formatKey, 2);
        if (c.stored) (void)rig.store->set(PairingRegistry::listKey, *c.stored);
        (void)rig.store->set(PairingRegistry::removedKey,
                             platform::SettingValue::Array{platform::SettingValue("OLD")});
        // B is stored before A, yet the rebuilt list comes out in id order. OLD is left out
        // because it is in the removed list, and SHORT because its secret has 31 bytes.
        rig.fake->items["device:B"] = key32(1);
        rig.fake->items["device:A"] = key32(2);
        rig.fake->items["viewonly:A"] = Bytes{1};
        rig.fake->items["device:OLD"] = key32(3);
        rig.fake->items["device:SHORT"] = Bytes(31, 1);
        rig.make();
        rig.launch();

        ASSERT_EQ(rig.ids(), (std::vector<std::string>{"A", "B"}));
        // The keychain holds no names, so a restored phone gets a general one. Its view-only mark
        // does come back, as it has an item of its own.
        EXPECT_EQ(rig.model->state().devices[0].name, "iPhone");
        EXPECT_TRUE(rig.model->state().devices[0].isViewOnly());
        EXPECT_EQ(rig.storedIDs(), rig.ids());
        // An unreadable list is copied aside before the new one replaces it. Where no list was
        // stored, there is nothing to keep and no backup appears.
        EXPECT_EQ(rig.store->value("pairedDevicesUnreadable"), c.stored);
        const auto line = rig.lines("pairing_secrets_loaded").at(0);
        EXPECT_EQ(line["restored"], 2);
        // Saved: the list reads as loaded by the time the line is written.
        EXPECT_FALSE(line.contains("list"));
        EXPECT_EQ(rig.lines("pairing_list_backed_up").size(), c.stored ? 1u : 0u);
    }
}

// No format marker is set here, which reads as an old format.
TEST(PairingLaunch, AnOldFormatIsMigratedOnce) {
    struct Case {
        const char* name;
        // Whether a shared key is stored before the launch. The next field makes reading that key
        // fail.
        bool key;
        bool readFails;
    };
    for (const Case c : {Case{"with a key", true, false}, Case{"without a key", false, false},
                         Case{"key unreadable", true, true}}) {
        SCOPED_TRACE(c.name);
        PairingRig rig;
        (void)rig.store->set("hasPairedOnce", true);
        rig.storeList({phone("P1")});
        rig.fake->items["device:P1"] = key32(1);
        if (c.key) rig.fake->items["pairing-key"] = key32(7);
        if (c.readFails) rig.fake->failingReads.insert("pairing-key");
        auto& flow = rig.make();
        rig.launch();

        // The migration takes the place of the reconcile; the two do not both run in one launch.
        EXPECT_TRUE(rig.lines("pairing_secrets_loaded").empty());
        if (c.readFails) {
            // Whether a key exists decides how the migration goes, so with the key unreadable it
            // waits. The phones stay and no format is written, which lets a later attempt start
            // from the same state.
            EXPECT_TRUE(rig.model->state().pairingMigrationPending);
            EXPECT_EQ(rig.ids(), std::vector<std::string>{"P1"});
            EXPECT_FALSE(rig.store->value(PairingRegistry::formatKey));
            ASSERT_EQ(rig.lines("pairing_migration_deferred").size(), 1u);
            // No pending reconcile runs while the migration waits.
            (void)rig.store->set(PairingRegistry::reconcileKey, true);
            // The read still fails, so this attempt is put off as well and makes the second
            // deferred line.
            flow.finishPairingMigration();
            flow.reconcileIfPending();
            EXPECT_TRUE(rig.lines("pairing_secrets_loaded").empty());
            EXPECT_EQ(rig.lines("pairing_migration_deferred").size(), 2u);
            // The checks below are for a migration that was completed.
            continue;
        }
        EXPECT_TRUE(rig.ids().empty());
        // The list is saved as empty, so the next launch does not take it for a lost one and
        // rebuild it from the keychain.
        EXPECT_EQ(rig.storedIDs(), std::vector<std::string>{});
        EXPECT_FALSE(rig.fake->items.contains("device:P1"));
        EXPECT_EQ(rig.store->integer(PairingRegistry::formatKey), 2);
        // The setting was true before. It is cleared if there was a key to replace and otherwise
        // left as it was.
        EXPECT_EQ(rig.store->boolean("hasPairedOnce"), std::optional(!c.key));
        // An old key is replaced by a new one; where there was none, none is made yet. This check
        // must come before the next line, whose operator[] adds an empty item when the key is
        // missing.
        EXPECT_EQ(rig.fake->items.contains("pairing-key"), c.key);
        EXPECT_NE(rig.fake->items["pairing-key"], key32(7));
        const auto line = rig.lines("pairing_migrated").at(0);
        EXPECT_EQ(line["to"], 2);
        EXPECT_EQ(line["had_key"], c.key);
    }
}

TEST(PairingLaunch, APendingReconcileSettlesAndSaysSo) {
    PairingRig rig;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    (void)rig.store->set(PairingRegistry::reconcileKey, true);
    rig.storeList({phone("A")});
    rig.fake->items["device:A"] = key32(1);
    // B has a secret but is not in the list. In a plain reconcile it would be deleted as an
    // orphan; with one pending the list may be behind the keychain, so B is added to it.
    rig.fake->items["device:B"] = key32(2);
    auto& flow = rig.make();
    rig.launch();
    EXPECT_EQ(rig.ids(), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(rig.store->value(PairingRegistry::reconcileKey));
    // The marker is cleared before the line is written, so the log tells the state after the work
    // and not the one before.
    EXPECT_EQ(rig.lines("pairing_secrets_loaded").at(0)["reconcile_pending"], false);
    // Nothing is pending any more, so this call does no work and the number of lines stays at 1.
    flow.reconcileIfPending();
    EXPECT_EQ(rig.lines("pairing_secrets_loaded").size(), 1u);
}

// A replacement lives on in the new phone's list entry. The launch rebuilds the model's map from
// it, with the new id as the key and the old one as the value.
TEST(PairingLaunch, ReplacementsUnderWayAreRestored) {
    PairingRig rig;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    auto added = phone("NEW");
    added.replaces = "OLD";
    rig.storeList({phone("OLD"), added});
    // Both phones have a secret; without one, the reconcile would drop an entry before the
    // replacement could be read from it.
    rig.fake->items["device:OLD"] = key32(1);
    rig.fake->items["device:NEW"] = key32(2);
    rig.make();
    rig.launch();
    EXPECT_EQ(rig.model->state().pendingReplacements,
              (std::map<std::string, std::string>{{"NEW", "OLD"}}));
    EXPECT_EQ(rig.lines("pairing_replacements_restored").at(0)["count"], 1);
}

// The shared key is needed as long as a paired phone is missing from the linkKeyDevicesKey
// setting. With A and B in it, C still needs the key; once C is added, the key is retired.
TEST(PairingLinkKeys, TheSharedKeyIsMadeKeptAndRetired) {
    PairingRig rig;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    rig.storeList({phone("A"), phone("B"), phone("C")});
    for (const char* id : {"A", "B", "C"}) rig.fake->items[std::string("device:") + id] = key32(1);
    // Readable but 16 bytes long instead of 32, so it is no use as a key and is made anew.
    rig.fake->items["pairing-key"] = Bytes(16, 5);
    (void)rig.store->set(
        PairingFlow::linkKeyDevicesKey,
        platform::SettingValue::Array{platform::SettingValue("A"), platform::SettingValue("B")});
    auto& flow = rig.make();
    rig.launch();

    auto keys = flow.refreshLinkKeys();
    ASSERT_TRUE(keys);
    ASSERT_TRUE(keys->shared);
    EXPECT_EQ(keys->shared->size(), 32u);
    // The new key must be in the keychain before it is relied on, or the next run would make yet
    // another one.
    EXPECT_EQ(rig.fake->items["pairing-key"], *keys->shared);
    EXPECT_EQ(rig.lines("pairing_key_created").size(), 1u);
    EXPECT_TRUE(rig.lines("shared_key_retired").empty());

    (void)rig.store->set(
        PairingFlow::linkKeyDevicesKey,
        platform::SettingValue::Array{platform::SettingValue("A"), platform::SettingValue("B"),
                                      platform::SettingValue("C")});
    keys = flow.refreshLinkKeys();
    ASSERT_TRUE(keys);
    // The key is no longer handed out as the shared one, but the result still carries it
    // separately as retired.
    EXPECT_FALSE(keys->shared);
    EXPECT_TRUE(keys->retiredShared);
    EXPECT_EQ(rig.lines("shared_key_retired").at(0)["devices"], 3);
    // The retirement is also kept in the settings, so it is not forgotten when the application
    // ends.
    EXPECT_EQ(rig.store->boolean(PairingFlow::sharedRetiredKey), true);

    // The reset clears the setting with the phones and the retired marker together. If the marker
    // stayed, phones paired afterwards would find the shared key already retired.
    flow.resetLinkKeys();
    EXPECT_FALSE(rig.store->value(PairingFlow::linkKeyDevicesKey));
    EXPECT_FALSE(rig.store->value(PairingFlow::sharedRetiredKey));
    EXPECT_TRUE(rig.model->state().linkGrantIDs.empty());
}

// A key that cannot be read may still be a good one that phones depend on. Unlike the short key
// above, it must not be overwritten.
TEST(PairingLinkKeys, AnUnreadableSharedKeyIsNeverReplaced) {
    PairingRig rig;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    rig.storeList({phone("A")});
    rig.fake->items["device:A"] = key32(1);
    rig.fake->items["pairing-key"] = key32(7);
    rig.fake->failingReads.insert("pairing-key");
    auto& flow = rig.make();
    rig.launch();
    // No result at all, rather than one without a shared key, which would look the same as a
    // retired key.
    EXPECT_FALSE(flow.refreshLinkKeys());
    // The fake fails the read but still holds the item, so the test can look at it directly and
    // see that it is unchanged.
    EXPECT_EQ(rig.fake->items["pairing-key"], key32(7));
    // The last line in the log says that there are no link keys; the reason, the failed read, has
    // one line of its own.
    EXPECT_EQ(rig.events().back(), "link_keys_unavailable");
    EXPECT_EQ(rig.lines("pairing_key_read_error").size(), 1u);
}

}  // namespace
}  // namespace duvela
