// Launches against a private Secret Service with seeded pairing data: what the real keyring holds
// afterwards, and what the list and the log say.
#include <gtest/gtest.h>

#include "DuvelaCommon/KeychainStore.h"
#include "tests/Duvela/Pairing/PairingFlowRig.h"
#include "tests/support/PrivateSecretService.h"

namespace duvela {
namespace {

using testing::key32;
using testing::PairingRig;
using testing::phone;

// The app name becomes part of the service name, so each block works on its own set of items
// within the same keyring and cannot see what another block saved.
std::shared_ptr<KeychainStore> keychainOf(const std::string& app) {
    return std::make_shared<KeychainStore>(
        "org.duvela.test." + app + std::string(KeychainStore::pairingServiceSuffix),
        KeychainStore::Accessibility::afterFirstUnlock);
}

// The accounts are sorted because the tests compare whole lists. A failed listing becomes the
// single entry "<failed>", so that it cannot pass for an empty keyring.
std::vector<std::string> accountsOf(const KeychainStore& store) {
    auto accounts = store.accounts().value_or(std::vector<std::string>{"<failed>"});
    std::sort(accounts.begin(), accounts.end());
    return accounts;
}

TEST(PairingSecretService, LaunchesBringListAndKeyringTogether) {
    // A true result ends the test here, before any keyring item is written.
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    // This item sits under another service name through all three launches below. The last check
    // of the test reads it back, so a cleanup that reached beyond its own service would fail
    // there.
    auto foreign = keychainOf("foreign");
    ASSERT_TRUE(foreign->save(key32(9), "device:OTHER"));

    {
        SCOPED_TRACE("a listed phone without its secret, a short secret, an orphan");
        PairingRig rig;
        auto keychain = keychainOf("reconcile");
        rig.keychain = keychain;
        (void)rig.store->set(PairingRegistry::formatKey, 2);
        // Of these three rows only GOOD gets a full 32-byte secret: SHORT gets 31 bytes and LOST
        // gets none. ORPHAN is the reverse case, a secret without a row.
        rig.storeList({phone("GOOD"), phone("SHORT"), phone("LOST")});
        ASSERT_TRUE(keychain->save(key32(1), "device:GOOD"));
        ASSERT_TRUE(keychain->save(Bytes(31, 2), "device:SHORT"));
        ASSERT_TRUE(keychain->save(key32(3), "device:ORPHAN"));
        rig.make();
        rig.launch();
        EXPECT_EQ(rig.ids(), std::vector<std::string>{"GOOD"});
        EXPECT_EQ(rig.storedIDs(), std::vector<std::string>{"GOOD"});
        // SHORT loses its row but its item stays in the keyring. Only ORPHAN, which no stored row
        // named, is deleted, hence one orphan removed.
        EXPECT_EQ(accountsOf(*keychain), (std::vector<std::string>{"device:GOOD", "device:SHORT"}));
        const auto line = rig.lines("pairing_secrets_loaded").at(0);
        EXPECT_EQ(line["rows_after"], 1);
        EXPECT_EQ(line["loaded"], 1);
        EXPECT_EQ(line["orphans_removed"], 1);
        // A missing or short secret is not a read error. Only the locked keyring in the next test
        // raises this count.
        EXPECT_EQ(line["read_errors"], 0);
    }
    {
        SCOPED_TRACE("an unreadable list comes back from the keyring");
        PairingRig rig;
        auto keychain = keychainOf("restore");
        rig.keychain = keychain;
        (void)rig.store->set(PairingRegistry::formatKey, 2);
        (void)rig.store->set(PairingRegistry::listKey, platform::SettingValue("not a list"));
        ASSERT_TRUE(keychain->save(key32(1), "device:KEPT"));
        ASSERT_TRUE(keychain->save(Bytes{1}, "viewonly:KEPT"));
        rig.make();
        rig.launch();
        ASSERT_EQ(rig.ids(), std::vector<std::string>{"KEPT"});
        // The stored list could not supply a name, so the restored row carries the general one.
        EXPECT_EQ(rig.model->state().devices[0].name, "iPhone");
        EXPECT_TRUE(rig.model->state().devices[0].isViewOnly());
        EXPECT_EQ(rig.storedIDs(), rig.ids());
        // The unreadable value is kept under a key of its own before the list is written anew.
        EXPECT_EQ(rig.store->string("pairedDevicesUnreadable"), "not a list");
        EXPECT_EQ(rig.lines("pairing_secrets_loaded").at(0)["restored"], 1);
    }
    {
        SCOPED_TRACE("an old format with a shared key is migrated");
        PairingRig rig;
        auto keychain = keychainOf("migrate");
        rig.keychain = keychain;
        // No format number is stored in this block, unlike in the others, and that is what makes
        // the launch migrate.
        rig.storeList({phone("OLD")});
        ASSERT_TRUE(keychain->save(key32(1), "device:OLD"));
        ASSERT_TRUE(keychain->save(key32(7), "pairing-key"));
        ASSERT_TRUE(keychain->save(key32(8), "link-spares"));
        rig.make();
        rig.launch();
        EXPECT_TRUE(rig.ids().empty());
        EXPECT_EQ(accountsOf(*keychain), std::vector<std::string>{"pairing-key"});
        // The account name survives the migration but its value must not: the old shared key is
        // replaced by another one.
        EXPECT_NE(keychain->load("pairing-key").value(), key32(7));
        EXPECT_EQ(rig.store->integer(PairingRegistry::formatKey), 2);
        EXPECT_EQ(rig.lines("pairing_migrated").at(0)["had_key"], true);
    }
    EXPECT_EQ(foreign->load("device:OTHER").value(), key32(9));
}

TEST(PairingSecretService, ALockedKeyringKeepsEveryPhone) {
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    PairingRig rig;
    auto keychain = keychainOf("locked");
    rig.keychain = keychain;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    rig.storeList({phone("A"), phone("B")});
    ASSERT_TRUE(keychain->save(key32(1), "device:A"));
    ASSERT_TRUE(keychain->save(key32(2), "device:B"));
    // The lock comes after the saves, which need an open keyring, and before the launch, which has
    // to meet the closed one.
    ASSERT_TRUE(testing::lockPrivateSecretService());
    rig.make();
    rig.launch();
    EXPECT_EQ(rig.ids(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(rig.storedIDs(), rig.ids());
    const auto line = rig.lines("pairing_secrets_loaded").at(0);
    // Both reads fail, and both rows stay. A failed read says nothing about whether the secret
    // exists, so it must not cost a phone its row as a missing secret does.
    EXPECT_EQ(line["read_errors"], 2);
    EXPECT_EQ(line["rows_after"], 2);
}

}  // namespace
}  // namespace duvela
