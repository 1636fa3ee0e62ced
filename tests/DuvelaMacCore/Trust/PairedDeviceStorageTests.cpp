// The paired-phone list in the settings file and the secrets in the keychain, over relaunches, as
// the pairing flow drives them at launch: against the in-memory keychain and against a private
// Secret Service.
#include <fstream>

#include <gtest/gtest.h>

#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaMacCore/Trust/PairingBook.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "Platform/Secret/LinuxSecretBackend.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "tests/support/PrivateSecretService.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {
namespace paired_device_storage_tests {

using namespace PairingRegistry;
using Ids = std::vector<std::string>;

Bytes key(std::uint8_t fill) {
    return Bytes(32, fill);
}

using Loaded = std::expected<std::optional<Bytes>, SecretStoreError>;

Ids idsOf(const std::vector<PairedDevice>& devices) {
    Ids ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
}

class PairedDeviceStorageTest : public ::testing::TestWithParam<bool> {
  protected:
    bool real() const { return GetParam(); }

    void SetUp() override {
        if (real() && !testing::insidePrivateSecretService()) return;  // see delegated()
        if (real()) {
            backend = std::make_shared<platform::LinuxSecretBackend>();
        } else {
            memory = std::make_shared<platform::MemorySecretBackend>();
            backend = memory;
        }
        keychain.emplace(
            "org.duvela.test.storage." +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                ".duvela.mac.pairing",
            KeychainStore::Accessibility::afterFirstUnlockThisDeviceOnly, backend);
    }
    void TearDown() override {
        if (!keychain || locked) return;
        if (auto accounts = keychain->accounts())
            for (const auto& account : *accounts) keychain->remove(account);
    }

    bool delegated() {
        return real() && testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR);
    }

    void lock() {
        locked = true;
        if (memory)
            memory->setLocked(true);
        else
            ASSERT_TRUE(testing::lockPrivateSecretService());
    }

    std::shared_ptr<platform::FileSettingsStore> settings() {
        auto opened = platform::FileSettingsStore::open(path);
        EXPECT_TRUE(opened.has_value());
        lastSetAside = opened->setAside;
        return opened->store;
    }

    void storeList(platform::SettingsStore& store, const std::vector<PairedDevice>& devices) {
        auto bytes = encodeList(devices);
        ASSERT_TRUE(bytes.has_value());
        ASSERT_TRUE(store.set(listKey, *bytes));
    }

    // What the pairing flow does at launch with the list, the keychain and the flag.
    SecretsLoad relaunch() {
        auto store = settings();
        const ListLoad list = decodeList(store->value(listKey));
        const auto removed = store->strings(removedKey).value_or(Ids{});
        SecretsLoad load =
            loadSecrets(list, std::set<std::string>(removed.begin(), removed.end()), *keychain,
                        store->boolean(reconcileKey).value_or(false), ReferenceDate::now());
        if (load.needsSave) storeList(*store, load.devices);
        if (load.reconcilePending)
            EXPECT_TRUE(store->set(reconcileKey, true));
        else
            EXPECT_TRUE(store->remove(reconcileKey));
        for (const auto& id : load.marksToWrite)
            EXPECT_TRUE(keychain->save(Bytes{1}, std::string(viewOnlyPrefix) + id));
        return load;
    }

    // A phone granted its key and confirmed, stored as the pairing flow stores it.
    void pair(PairingBook& book, const std::string& id, std::uint8_t secret) {
        ASSERT_FALSE(book.add(id, "Phone " + id, "iPhone", ReferenceDate::now(), std::nullopt,
                              PairingBook::deviceLimit)
                         .tooMany);
        ASSERT_TRUE(keychain->save(key(secret), std::string(secretPrefix) + id));
        ASSERT_TRUE(book.grantReceived(id));
        storeList(*settings(), book.devices);
    }

    testing::TemporaryDirectory temp;
    std::filesystem::path path = temp.path() / "duvela" / "settings.json";
    std::shared_ptr<platform::SecretBackend> backend;
    std::shared_ptr<platform::MemorySecretBackend> memory;
    std::optional<KeychainStore> keychain;
    std::optional<platform::FileSettingsStore::SetAside> lastSetAside;
    bool locked = false;
};

TEST_P(PairedDeviceStorageTest, ListAndSecretsSurviveRelaunchesLossAndRemoval) {
    if (delegated()) return;
    PairingBook book;
    pair(book, "A", 0xA1);
    pair(book, "B", 0xB1);
    book.setViewOnly("B", true);
    storeList(*settings(), book.devices);

    // Reload: both phones with their secrets; B's missing mark is asked for and written.
    auto load = relaunch();
    EXPECT_EQ(load.devices, book.devices);
    EXPECT_EQ(load.secrets, (std::map<std::string, Bytes>{{"A", key(0xA1)}, {"B", key(0xB1)}}));
    EXPECT_EQ(load.marksToWrite, Ids{"B"});
    EXPECT_EQ(keychain->load("viewonly:B"), Loaded(Bytes{1}));

    // An orphan secret of a phone no longer listed is cleaned up.
    ASSERT_TRUE(keychain->save(key(0xC1), "device:C"));
    load = relaunch();
    EXPECT_EQ(load.orphansRemoved, 1);
    EXPECT_EQ(keychain->load("device:C"), Loaded(std::optional<Bytes>()));

    // A settings file that no longer parses is set aside; the phones come back from the keychain.
    std::ofstream(path) << "{\"format\":1,\"values\":{\"pairedDevices\":";
    load = relaunch();
    ASSERT_TRUE(lastSetAside.has_value());
    EXPECT_EQ(load.restored, (Ids{"A", "B"}));
    EXPECT_EQ(idsOf(load.devices), (Ids{"A", "B"}));
    EXPECT_EQ(load.devices[0].name, "iPhone");
    EXPECT_EQ(load.devices[0].viewOnly, std::nullopt);
    EXPECT_EQ(load.devices[1].viewOnly, true);
    EXPECT_TRUE(load.needsSave);
    EXPECT_FALSE(load.reconcilePending);
    load = relaunch();
    EXPECT_EQ(idsOf(load.devices), (Ids{"A", "B"}));
    EXPECT_FALSE(load.needsSave);
    book = PairingBook{load.devices, {}, {}};

    // The shared pairing key is rotated once.
    ASSERT_TRUE(keychain->save(key(0x55), std::string(sharedKeyAccount)));
    auto store = settings();
    const auto format = store->integer(formatKey).value_or(0);
    EXPECT_EQ(migrate(format, *keychain, std::string(sharedKeyAccount), [] { return key(0x66); }),
              MigrationOutcome::migrated(true));
    ASSERT_TRUE(store->set(formatKey, 2));
    EXPECT_EQ(keychain->load(std::string(sharedKeyAccount)), Loaded(key(0x66)));
    EXPECT_EQ(migrate(settings()->integer(formatKey).value_or(0), *keychain,
                      std::string(sharedKeyAccount), [] { return key(0x77); }),
              MigrationOutcome::notNeeded());

    // Removing B deletes its items and remembers it: even a reconcile does not bring it back.
    auto effects = book.remove("B");
    for (const auto& id : effects.deleteKeys) {
        EXPECT_EQ(keychain->remove(std::string(secretPrefix) + id), 0);
        EXPECT_EQ(keychain->remove(std::string(viewOnlyPrefix) + id), 0);
    }
    store = settings();
    ASSERT_TRUE(store->set(removedKey, platform::SettingValue::strings(PairingBook::removedList(
                                           store->strings(removedKey).value_or(Ids{}),
                                           effects.remember, PairingBook::removedLimit, {}))));
    storeList(*store, book.devices);
    ASSERT_TRUE(
        keychain->save(key(0xB2), "device:B"));  // a leftover item, as after a failed delete
    ASSERT_TRUE(store->set(reconcileKey, true));
    load = relaunch();
    EXPECT_EQ(idsOf(load.devices), Ids{"A"});
    EXPECT_TRUE(load.restored.empty());
    EXPECT_EQ(keychain->load("device:B"), Loaded(key(0xB2)));  // kept, not restored
}

TEST_P(PairedDeviceStorageTest, ALockedKeyringLosesNoPhone) {
    if (delegated()) return;
    PairingBook book;
    pair(book, "A", 0xA1);
    pair(book, "B", 0xB1);
    const std::string before = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    lock();

    auto load = relaunch();
    EXPECT_EQ(load.devices, book.devices);
    EXPECT_EQ(load.readErrors, 2);
    EXPECT_TRUE(load.secrets.empty());
    EXPECT_TRUE(load.missing.empty());
    EXPECT_FALSE(load.needsSave);
    EXPECT_EQ(load.orphansRemoved, 0);
    // Nothing was rewritten: the list is exactly as it was.
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);

    // Even with the list lost the keyring being locked keeps the reconcile for later.
    ASSERT_TRUE(settings()->remove(listKey));
    load = relaunch();
    EXPECT_TRUE(load.devices.empty());
    EXPECT_TRUE(load.reconcilePending);
    EXPECT_EQ(settings()->boolean(reconcileKey), true);
    EXPECT_EQ(migrate(0, *keychain, std::string(sharedKeyAccount), [] { return key(1); }).kind,
              MigrationOutcome::Kind::deferred);
}

std::string backendName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "SecretService" : "Memory";
}

INSTANTIATE_TEST_SUITE_P(Keychain, PairedDeviceStorageTest, ::testing::Values(false, true),
                         backendName);

}  // namespace paired_device_storage_tests
}  // namespace
}  // namespace duvela
