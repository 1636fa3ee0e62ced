/*
 * Checks the in-memory cache of phone secrets and the nickname functions. The cache tests put a
 * fake keychain behind the cache, which asks it for a secret through a reloader callback; counting
 * those calls shows whether an answer came from memory. A hook inside the callback changes the
 * cache in the middle of a reload, which reproduces a race on a single thread. The nickname tests
 * pass plain maps in and compare the maps that come out, where nullopt means that nothing changed,
 * and then go through a settings store.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Trust/DeviceNicknames.h"
#include "DuvelaMacCore/Trust/DeviceSecretCache.h"
#include "Platform/Settings/MemorySettingsStore.h"

namespace duvela {
namespace {

// The round brackets matter: they select the count-and-value constructor, so key(2, 16) is sixteen
// bytes of value 2.
Bytes key(std::uint8_t fill, std::size_t length = 32) {
    return Bytes(length, fill);
}

// The keychain behind the cache, with a hook that runs during a reload.
struct Keychain {
    std::map<std::string, Bytes> items;
    // Ids in the order asked for, including those that the keychain could not answer.
    std::vector<std::string> reloads;
    // Runs after the request is recorded and before the item is looked up, so it acts while the
    // cache is waiting for its answer.
    std::function<void()> duringReload;

    // The callback keeps a pointer to this object, so the Keychain must outlive the cache; each
    // test declares it first.
    std::function<std::optional<Bytes>(const std::string&)> reloader() {
        return [this](const std::string& id) -> std::optional<Bytes> {
            reloads.push_back(id);
            if (duringReload) duringReload();
            auto found = items.find(id);
            if (found == items.end()) return std::nullopt;
            return found->second;
        };
    }
};

TEST(DeviceSecretCacheTest, ReloadsOnlyListedPhonesAndOnlyWholeSecrets) {
    Keychain keychain;
    keychain.items = {{"NEVER", key(1)}, {"SHORT", key(2, 16)}, {"OK", key(3)}};
    DeviceSecretCache cache(keychain.reloader());
    // The second argument lists the phones that may be reloaded. "NEVER" is left out although the
    // keychain has its secret, so the cache must answer nullopt without asking.
    cache.replaceAll({}, {"SHORT", "OK"}, {});

    EXPECT_EQ(cache.secret("NEVER"), std::nullopt);
    EXPECT_TRUE(keychain.reloads.empty());

    // The 16-byte secret is refused and the refusal is not remembered, so the second call asks the
    // keychain again.
    EXPECT_EQ(cache.secret("SHORT"), std::nullopt);
    EXPECT_EQ(cache.secret("SHORT"), std::nullopt);
    EXPECT_EQ(keychain.reloads, (std::vector<std::string>{"SHORT", "SHORT"}));  // nothing cached

    // Two reloads for "SHORT" plus one for "OK" make three; the second call and cached() are
    // answered from memory.
    EXPECT_EQ(cache.secret("OK"), key(3));
    EXPECT_EQ(cache.secret("OK"), key(3));
    EXPECT_EQ(cache.cached("OK"), key(3));
    EXPECT_EQ(keychain.reloads.size(), 3u);  // reloaded once

    // Storing also lists the phone: "NEW" was not in replaceAll(), yet once its value is cleared
    // the cache asks the keychain for it, the fourth reload.
    cache.store("NEW", key(4));
    EXPECT_EQ(cache.secret("NEW"), key(4));
    EXPECT_EQ(keychain.reloads.size(), 3u);
    cache.store("NEW", std::nullopt);  // clears the value, but the phone stays listed
    EXPECT_EQ(cache.cached("NEW"), std::nullopt);
    EXPECT_EQ(cache.secret("NEW"), std::nullopt);
    EXPECT_EQ(keychain.reloads.back(), "NEW");

    cache.drop("OK");
    EXPECT_EQ(cache.secret("OK"), std::nullopt);
    EXPECT_EQ(keychain.reloads.size(), 4u);  // no longer listed: not reloaded
}

TEST(DeviceSecretCacheTest, ARemovalDuringAReloadWinsForTheRestOfTheRun) {
    Keychain keychain;
    keychain.items = {{"A", key(1)}, {"B", key(2)}};
    DeviceSecretCache cache(keychain.reloader());
    cache.replaceAll({}, {"A", "B"}, {});

    // The keychain still returns key(1) after the hook has run, but the removal made meanwhile
    // must win: the secret is neither answered nor cached.
    keychain.duringReload = [&] { cache.forget("A"); };
    EXPECT_EQ(cache.secret("A"), std::nullopt);
    EXPECT_EQ(cache.cached("A"), std::nullopt);
    keychain.duringReload = nullptr;
    // The value is kept, as cached() shows, but secret() goes on refusing it. So forget() leaves a
    // mark that a later store() does not lift.
    cache.store("A", key(9));  // even a fresh secret is not answered for a removed phone
    EXPECT_EQ(cache.secret("A"), std::nullopt);
    EXPECT_EQ(cache.cached("A"), key(9));

    keychain.duringReload = [&] { cache.store("B", key(7)); };  // stored meanwhile: that one wins
    EXPECT_EQ(cache.secret("B"), key(7));
    keychain.duringReload = nullptr;
    // Brings "B" back to listed without a cached value, so that the next secret() has to reload.
    // Unlike forget(), drop() can be undone by listing the phone again.
    cache.drop("B");
    cache.store("B", std::nullopt);
    keychain.items["B"] = key(2);
    cache.replaceAll({}, {"B"}, {});
    keychain.duringReload = [&] { cache.drop("B"); };  // dropped meanwhile
    EXPECT_EQ(cache.secret("B"), std::nullopt);
    EXPECT_EQ(cache.cached("B"), std::nullopt);
}

// A result is the whole new map, not just the changed entry. Names are trimmed and an inner tab
// becomes a space before the comparison, so "  Kitchen " equals the stored "Kitchen" and counts as
// no change.
TEST(DeviceNicknamesTest, SettingNormalizesAndReportsNoChange) {
    const std::set<std::string> paired{"A", "B"};
    const DeviceNicknames::Nicknames start{{"A", "Kitchen"}};
    struct Case {
        const char* what;
        std::string id;
        std::string name;
        std::optional<DeviceNicknames::Nicknames> expected;
    };
    const std::string forty(40, 'x');
    const std::vector<Case> cases = {
        {"unpaired id", "C", "Name", std::nullopt},
        {"same name again", "A", "  Kitchen ", std::nullopt},
        {"clearing a name that is not set", "B", "   ", std::nullopt},
        {"new name", "B", " Desk\tphone\n",
         DeviceNicknames::Nicknames{{"A", "Kitchen"}, {"B", "Desk phone"}}},
        {"cut to 32", "B", forty,
         DeviceNicknames::Nicknames{{"A", "Kitchen"}, {"B", std::string(32, 'x')}}},
        {"only spaces clears", "A", "    ", DeviceNicknames::Nicknames{}},
        {"rename", "A", "Hall", DeviceNicknames::Nicknames{{"A", "Hall"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceNicknames::setting(start, c.id, c.name, paired), c.expected) << c.what;

    // "Z" has no nickname and "A" stays, so nothing is removed and the result is nullopt.
    EXPECT_EQ(DeviceNicknames::keepingOnly(start, {"A", "Z"}), std::nullopt);
    EXPECT_EQ(DeviceNicknames::keepingOnly({{"A", "a"}, {"B", "b"}}, {"B"}),
              (DeviceNicknames::Nicknames{{"B", "b"}}));
    // Moving copies the name to the new id and leaves the old entry in place. A name already held
    // by the new id is overwritten, and an old id without a name gives nullopt.
    EXPECT_EQ(DeviceNicknames::moving(start, "A", "N"),
              (DeviceNicknames::Nicknames{{"A", "Kitchen"}, {"N", "Kitchen"}}));
    EXPECT_EQ(DeviceNicknames::moving({{"N", "old"}, {"A", "new"}}, "A", "N"),
              (DeviceNicknames::Nicknames{{"A", "new"}, {"N", "new"}}));
    EXPECT_EQ(DeviceNicknames::moving(start, "B", "N"), std::nullopt);
}

TEST(DeviceNicknamesTest, StoredAsADictionaryThatDisappearsWhenEmpty) {
    platform::MemorySettingsStore settings;
    EXPECT_EQ(DeviceNicknames::load(settings), DeviceNicknames::Nicknames{});
    ASSERT_TRUE(DeviceNicknames::save({{"A", "Kitchen"}}, settings));
    EXPECT_EQ(DeviceNicknames::load(settings), (DeviceNicknames::Nicknames{{"A", "Kitchen"}}));

    // Entries are judged one by one: the number and the bytes are skipped, while the text entry
    // beside them still loads.
    ASSERT_TRUE(settings.set("deviceNicknames", platform::SettingValue::Dictionary{
                                                    {"A", "ok"}, {"B", 3}, {"C", Bytes{1}}}));
    EXPECT_EQ(DeviceNicknames::load(settings), (DeviceNicknames::Nicknames{{"A", "ok"}}));

    ASSERT_TRUE(DeviceNicknames::save({}, settings));
    EXPECT_EQ(settings.value("deviceNicknames"), std::nullopt);

    // A value of the wrong type loads as an empty map rather than as an error.
    ASSERT_TRUE(settings.set("deviceNicknames", "not a dictionary"));
    EXPECT_EQ(DeviceNicknames::load(settings), DeviceNicknames::Nicknames{});
}

}  // namespace
}  // namespace duvela
