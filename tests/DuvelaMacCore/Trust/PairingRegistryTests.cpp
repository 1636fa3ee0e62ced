/*
 * Checks how the stored list of paired phones is decoded and encoded, how it is reconciled with
 * the keychain, and how the shared key is rotated. The list is a JSON array of phones, while each
 * phone's secret lies apart from it under "device:" and its id, with a "viewonly:" mark beside it
 * for a view-only phone. Most tests fill a fake store, hand it to loadSecrets with the outcome of
 * decoding the list, and check both the returned result and what is left in the store. The result
 * also tells the caller what it still has to do: save the list, write marks, or reconcile again at
 * a later launch.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "tests/DuvelaMacCore/Trust/FakeSecretStore.h"

namespace duvela {
namespace {
namespace pairing_registry_tests {

using namespace PairingRegistry;
using platform::SettingValue;
using testing::FakeSecretStore;
using testing::key32;

// The fraction is a quarter, which a double holds exactly, so restored dates can be compared for
// equality.
const ReferenceDate now{700'000'000.25};

// Wraps the JSON as bytes, the only kind of value decodeList accepts; the same characters stored
// as a text are unreadable.
SettingValue stored(std::string_view json) {
    return SettingValue(Bytes(json.begin(), json.end()));
}

// The fixed addedAt differs from now, so comparing whole devices also shows that a listed phone
// was kept and not rebuilt.
PairedDevice device(std::string id, std::optional<bool> viewOnly = std::nullopt) {
    return PairedDevice(std::move(id), "Phone", std::nullopt, ReferenceDate{1.5}, std::nullopt,
                        std::nullopt, viewOnly);
}

// One bad entry makes the whole list unreadable instead of being skipped. The three outcomes must
// stay apart: a missing or unreadable list is rebuilt from the keychain, while a loaded empty one
// really means that no phone is paired.
TEST(PairingRegistryTest, DecodeListIsAllOrNothing) {
    struct Case {
        const char* what;
        std::optional<SettingValue> value;
        ListLoad expected;
    };
    // Every optional field is set. "Z" is the replaced id, and viewOnly is an explicit false,
    // which is not the same as absent.
    PairedDevice full("A", "Phone A", "iPhone15,2", ReferenceDate{10.5}, ReferenceDate{20.25}, "Z",
                      false);
    full.appVersion = "2.1";
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, ListLoad::missing()},
        {"a text, not bytes", SettingValue("[]"), ListLoad::unreadable()},
        {"empty array", stored("[]"), ListLoad::loaded({})},
        {"not JSON", stored("[{"), ListLoad::unreadable()},
        {"not an array", stored(R"({"id":"A"})"), ListLoad::unreadable()},
        {"unknown key and null optionals",
         stored(R"([{"id":"A","name":"N","addedAt":3,"extra":[1],"lastSeen":null,"model":null}])"),
         ListLoad::loaded({PairedDevice("A", "N", std::nullopt, ReferenceDate{3})})},
        {"every field",
         stored(R"([{"appVersion":"2.1","replaces":"Z","viewOnly":false,"lastSeen":20.25,)"
                R"("addedAt":10.5,"model":"iPhone15,2","name":"Phone A","id":"A"}])"),
         ListLoad::loaded({full})},
        {"viewOnly holding a text",
         stored(
             R"([{"id":"A","name":"N","addedAt":3},{"id":"B","name":"N","addedAt":3,"viewOnly":"yes"}])"),
         ListLoad::unreadable()},
        {"one device without addedAt",
         stored(R"([{"id":"A","name":"N","addedAt":3},{"id":"B","name":"N"}])"),
         ListLoad::unreadable()},
        {"null name", stored(R"([{"id":"A","name":null,"addedAt":3}])"), ListLoad::unreadable()},
        {"date as text", stored(R"([{"id":"A","name":"N","addedAt":"3"}])"),
         ListLoad::unreadable()},
        {"model as number", stored(R"([{"id":"A","name":"N","addedAt":3,"model":1}])"),
         ListLoad::unreadable()},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeList(c.value), c.expected) << c.what;
}

TEST(PairingRegistryTest, EncodedListReadsBackExactlyAndLeavesOutAbsentFields) {
    // 0.1 + 0.2 is not the double nearest to 0.3, so it reads back equal only if the encoder
    // writes enough digits. The negative date and the non-ASCII name have to survive as well.
    PairedDevice a("A", "ア", "iPhone", ReferenceDate{0.1 + 0.2}, ReferenceDate{-3.75}, "B", true);
    a.appVersion = "1.0";
    // All optional fields are absent here, so a "null" in the text could only come from writing
    // them out.
    const PairedDevice b("B", "b", std::nullopt, ReferenceDate{748'000'000.123456789});
    auto bytes = encodeList({a, b});
    ASSERT_TRUE(bytes.has_value());
    const std::string text(bytes->begin(), bytes->end());
    // None of the values holds a space, so one found here would come from the layout of the JSON.
    EXPECT_EQ(text.find(' '), std::string::npos);  // compact
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(decodeList(SettingValue(*bytes)), ListLoad::loaded({a, b}));

    // JSON has no way to write infinity, so the encoding fails as a whole rather than storing a
    // list that would not decode.
    EXPECT_FALSE(encodeList({PairedDevice("A", "n", std::nullopt,
                                          ReferenceDate{std::numeric_limits<double>::infinity()})})
                     .has_value());
}

// With no usable list the keychain is the only record of the phones, so its secrets are turned
// back into devices. The caller's set of removed ids keeps an unpaired phone from coming back.
TEST(PairingRegistryTest, LostListIsRebuiltFromTheKeychainExceptRemovedPhones) {
    for (const auto& lost : {ListLoad::missing(), ListLoad::unreadable()}) {
        FakeSecretStore store;
        // Only KEEP qualifies: GONE was removed, "device:" has no id, SHORT holds 16 bytes instead
        // of a full key, and "pairing-key" is not a phone's item.
        store.items = {{"device:KEEP", key32(1)},      {"device:GONE", key32(2)},
                       {"viewonly:KEEP", Bytes{1}},    {"device:", key32(3)},
                       {"device:SHORT", Bytes(16, 4)}, {"pairing-key", key32(5)}};
        auto result = loadSecrets(lost, {"GONE"}, store, false, now);
        // The keychain holds neither name nor date, so a restored phone gets the name "iPhone" and
        // the time of this launch. That it is view-only comes from its mark.
        PairedDevice restored("KEEP", "iPhone", std::nullopt, now);
        restored.viewOnly = true;
        EXPECT_EQ(result.devices, std::vector<PairedDevice>{restored});
        EXPECT_EQ(result.restored, std::vector<std::string>{"KEEP"});
        EXPECT_EQ(result.secrets, (std::map<std::string, Bytes>{{"KEEP", key32(1)}}));
        EXPECT_TRUE(result.needsSave);
        EXPECT_FALSE(result.reconcilePending);
        EXPECT_EQ(result.orphansRemoved, 0);
        // Nothing is deleted while restoring: the removed phone's and the odd items stay.
        EXPECT_EQ(store.items.size(), 6u);
    }
}

// When the items cannot be listed, nothing can be restored and nothing can be called an orphan, so
// the work is put off through reconcilePending.
TEST(PairingRegistryTest, FailedListingKeepsTheReconcileForALaterLaunch) {
    FakeSecretStore store;
    store.items = {{"device:A", key32(1)}, {"device:ORPHAN", key32(2)}};
    store.failListing = true;
    auto lost = loadSecrets(ListLoad::unreadable(), {}, store, false, now);
    EXPECT_TRUE(lost.devices.empty());
    EXPECT_TRUE(lost.restored.empty());
    EXPECT_TRUE(lost.reconcilePending);
    // No save is asked for, since it would replace the stored list with an empty one before the
    // phones could be restored.
    EXPECT_FALSE(lost.needsSave);

    // The list itself is good this time, so A stays paired although its secret could not be
    // fetched.
    auto listed = loadSecrets(ListLoad::loaded({device("A")}), {}, store, true, now);
    EXPECT_EQ(listed.devices, std::vector<PairedDevice>{device("A")});
    EXPECT_TRUE(listed.reconcilePending);  // the flag passed in survives
    // ORPHAN is still there: without a listing nothing is deleted.
    EXPECT_EQ(store.items.size(), 2u);
}

TEST(PairingRegistryTest, ListedSecretsThatAreMissingOrUnreadable) {
    FakeSecretStore store;
    // One byte short of a key, so SHORT is treated as a phone without a secret, just like NONE,
    // which has no item at all.
    store.items = {{"device:OK", key32(1)}, {"device:SHORT", Bytes(31, 2)}};
    const auto list = ListLoad::loaded({device("OK"), device("SHORT"), device("NONE")});
    auto result = loadSecrets(list, {}, store, false, now);
    EXPECT_EQ(result.devices, (std::vector<PairedDevice>{device("OK")}));
    // Both are dropped from the devices and reported in the order of the list. They are not read
    // errors, because the keychain did answer.
    EXPECT_EQ(result.missing, (std::vector<std::string>{"SHORT", "NONE"}));
    EXPECT_EQ(result.secrets, (std::map<std::string, Bytes>{{"OK", key32(1)}}));
    EXPECT_EQ(result.readErrors, 0);
    EXPECT_TRUE(result.needsSave);
    // Still listed at this launch, so not an orphan yet.
    EXPECT_TRUE(store.items.contains("device:SHORT"));
    EXPECT_EQ(result.orphansRemoved, 0);

    // At the next launch SHORT is no longer listed and is cleaned up.
    auto next = loadSecrets(ListLoad::loaded(result.devices), {}, store, false, now);
    EXPECT_EQ(next.orphansRemoved, 1);
    EXPECT_FALSE(store.items.contains("device:SHORT"));
    // Deleting an orphan changes the keychain only, so the list need not be written again.
    EXPECT_FALSE(next.needsSave);
}

// The keychain is read whole in one search: an item that cannot be read (a locked keyring) fails
// it all, and a locked keyring never unpairs a phone, restores one or removes anything.
TEST(PairingRegistryTest, AKeychainThatCannotBeReadKeepsTheListAsItIs) {
    // The outcome must not depend on the flag: with false the unlisted Z would otherwise be
    // deleted as an orphan, with true it would be restored.
    for (const bool reconcile : {false, true}) {
        FakeSecretStore store;
        store.items = {
            {"device:OK", key32(1)}, {"device:LOCKED", key32(3)}, {"device:Z", key32(2)}};
        store.failingReads = {"device:LOCKED"};
        const auto list = ListLoad::loaded({device("OK"), device("LOCKED"), device("NONE")});
        auto result = loadSecrets(list, {}, store, reconcile, now);
        // Even NONE, which has no item, stays listed, because a failed search cannot tell an
        // absent secret from an unread one.
        EXPECT_EQ(result.devices, list.devices);
        EXPECT_TRUE(result.secrets.empty());
        EXPECT_EQ(result.readErrors, 3);
        EXPECT_FALSE(result.needsSave);
        EXPECT_EQ(result.reconcilePending, reconcile);
        EXPECT_TRUE(result.restored.empty());
        EXPECT_EQ(store.items.size(), 3u);
    }
}

// With a good list and no reconcile pending, the list decides: secrets and marks of unlisted
// phones are deleted, and a listed view-only phone without a mark is reported so that the caller
// writes one.
TEST(PairingRegistryTest, CleanUpDeletesOrphansAndStaleMarksAndAsksForMissingMarks) {
    FakeSecretStore store;
    // A and B are listed. X and Y are orphans, C and D are marks without a listed phone, and only
    // B has the mark it needs.
    store.items = {{"device:A", key32(1)},   {"device:B", key32(2)},   {"device:X", key32(3)},
                   {"device:Y", key32(4)},   {"viewonly:B", Bytes{1}}, {"viewonly:C", Bytes{1}},
                   {"viewonly:D", Bytes{1}}, {"pairing-key", key32(5)}};
    // One orphan and one stale mark refuse to go. Both turn up among the failures, so the first
    // failure does not end the clean-up.
    store.failingDeletes = {{"device:Y", -25308}, {"viewonly:D", -34}};
    auto result = loadSecrets(ListLoad::loaded({device("A", true), device("B", true)}), {}, store,
                              false, now);
    // Only X counts: Y could not be deleted, and the removed mark of C is not an orphaned secret.
    EXPECT_EQ(result.orphansRemoved, 1);
    EXPECT_EQ(result.deleteFailures,
              (std::vector<DeleteFailure>{{"device:Y", -25308}, {"viewonly:D", -34}}));
    EXPECT_EQ(result.marksToWrite, std::vector<std::string>{"A"});
    EXPECT_FALSE(store.items.contains("device:X"));
    EXPECT_FALSE(store.items.contains("viewonly:C"));
    EXPECT_TRUE(store.items.contains("viewonly:B"));
    EXPECT_TRUE(store.items.contains("pairing-key"));
    EXPECT_FALSE(result.needsSave);
    EXPECT_FALSE(result.reconcilePending);
    EXPECT_TRUE(result.restored.empty());
}

// With reconcile set, an unlisted secret is taken for a phone the list has lost, and is restored
// where it would otherwise be deleted.
TEST(PairingRegistryTest, RestoringKeepsListedPhonesAndAddsOrphansInOrder) {
    FakeSecretStore store;
    // Z is put in before M, yet the restored phones follow the listed one in order of id.
    store.items = {{"device:A", key32(1)}, {"device:Z", key32(2)}, {"device:M", key32(3)}};
    auto result = loadSecrets(ListLoad::loaded({device("A")}), {}, store, true, now);
    ASSERT_EQ(result.devices.size(), 3u);
    EXPECT_EQ(result.devices[0], device("A"));
    EXPECT_EQ(result.devices[1].id, "M");
    // A phone without a mark gets no value here, not false.
    EXPECT_EQ(result.devices[1].viewOnly, std::nullopt);
    EXPECT_EQ(result.devices[2].id, "Z");
    EXPECT_EQ(result.restored, (std::vector<std::string>{"M", "Z"}));
    EXPECT_EQ(result.secrets.at("M"), key32(3));
    EXPECT_EQ(result.readErrors, 0);
    EXPECT_TRUE(result.needsSave);
    // The reconcile is done, so later launches go back to deleting orphans.
    EXPECT_FALSE(result.reconcilePending);

    // A reconcile that finds no lost phone leaves the list as it was and asks for no save.
    FakeSecretStore nothingToRestore;
    nothingToRestore.items = {{"device:A", key32(1)}};
    EXPECT_FALSE(
        loadSecrets(ListLoad::loaded({device("A")}), {}, nothingToRestore, true, now).needsSave);
}

TEST(PairingRegistryTest, MigrationRotatesAnExistingSharedKeyOnce) {
    const Bytes fresh = key32(9);
    auto makeKey = [&] { return fresh; };
    {
        FakeSecretStore store;
        store.items = {{"pairing-key", key32(1)}};
        // Version 2 is already migrated, so the store is not even read.
        EXPECT_EQ(migrate(2, store, "pairing-key", makeKey), MigrationOutcome::notNeeded());
        EXPECT_TRUE(store.calls.empty());
        // The flag in the outcome tells whether there was a key to replace.
        EXPECT_EQ(migrate(1, store, "pairing-key", makeKey), MigrationOutcome::migrated(true));
        EXPECT_EQ(store.items["pairing-key"], fresh);
    }
    {
        FakeSecretStore store;
        EXPECT_EQ(migrate(0, store, "pairing-key", makeKey), MigrationOutcome::migrated(false));
        // Without an old key none is made: the one call is the read, and nothing is written.
        EXPECT_EQ(store.calls, std::vector<std::string>{"load:pairing-key"});
    }
    {
        FakeSecretStore store;
        store.items = {{"pairing-key", key32(1)}};
        // A key that cannot be read is not taken for an absent one. The migration is deferred, and
        // the text starts with the step that failed.
        store.failingReads = {"pairing-key"};
        EXPECT_EQ(migrate(0, store, "pairing-key", makeKey),
                  MigrationOutcome::deferred("read: キーリングの操作に失敗（-25308）"));
        store.failingReads.clear();
        store.failWrites = true;
        EXPECT_EQ(migrate(0, store, "pairing-key", makeKey),
                  MigrationOutcome::deferred("rotate: キーリングの操作に失敗（-25308）"));
        // The failed write leaves the old key in place, so a later attempt starts from the same
        // state.
        EXPECT_EQ(store.items["pairing-key"], key32(1));
    }
}

}  // namespace pairing_registry_tests
}  // namespace
}  // namespace duvela
