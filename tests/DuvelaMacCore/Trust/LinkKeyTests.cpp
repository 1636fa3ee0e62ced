/*
 * Drives LinkKeyKeeper and LinkKeyPlan against an in-memory owner, checking which keys a listener
 * is given, when the shared key is retired or brought back, and when a running listener must
 * restart. The keeper reaches stored state only through the closures that Owner supplies, so a
 * test changes Owner's fields between calls and reads the outcome from them. Keys made in the
 * tests are numbered, which lets a test name the exact spare it expects. Several tests call
 * applied or listenSet first, because that fills the pool of two spares that later grants and
 * restart checks depend on.
 */
#include <gtest/gtest.h>

#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaMacCore/Trust/LinkKeyKeeper.h"

namespace duvela {
namespace {
namespace link_key_tests {

using Applied = LinkKeyPlan::Applied;
using Grant = LinkKeyKeeper::Grant;

Bytes key(std::uint8_t fill, std::size_t length = 32) {
    return Bytes(length, fill);
}

std::string identity(const Bytes& k) {
    return SecureTransport::linkIdentity(k);
}

// The owner's stored state behind the keeper's closures.
struct Owner {
    // Present by default; a test resets it to stand for a shared key that cannot be read.
    std::optional<Bytes> shared = key(0xAA);
    bool rotateWorks = true;
    int rotations = 0;
    bool retired = false;
    std::map<std::string, Bytes> secrets;
    std::set<std::string> linkKeyDevices;
    std::vector<Bytes> newKeys;  // handed out in turn, then 32-byte keys counting up from 0x40
    int keysMade = 0;

    LinkKeyKeeper keeper() {
        // The closures capture this, so the Owner must outlive the keeper and stay where it is; in
        // return, a field changed by a test is visible at the keeper's next call.
        return LinkKeyKeeper(LinkKeyKeeper::Store{
            [this] { return shared; },
            [this] {
                // Counts attempts, including failed ones. The first successful rotation stores a
                // key filled with 0xB1, which differs from the initial 0xAA.
                ++rotations;
                if (rotateWorks) shared = key(static_cast<std::uint8_t>(0xB0 + rotations));
                return rotateWorks;
            },
            [this](const std::string& id) -> std::optional<Bytes> {
                auto found = secrets.find(id);
                if (found == secrets.end()) return std::nullopt;
                return found->second;
            },
            [this] { return linkKeyDevices; },
            [this] { return retired; },
            [this](bool value) { retired = value; },
            [this] {
                // The counter runs on across scripted and generated keys: after four scripted
                // keys, the fifth call has n = 4 and returns a key filled with 0x44.
                const int n = keysMade++;
                if (n < static_cast<int>(newKeys.size())) return newKeys[n];
                return key(static_cast<std::uint8_t>(0x40 + n));
            },
        });
    }
};

TEST(LinkKeyKeeperTest, SharedKeyIsRetiredOnceNoPhoneNeedsIt) {
    Owner owner;
    auto keeper = owner.keeper();
    auto first = keeper.listenSet({});
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->retiredShared);
    EXPECT_FALSE(first->retireFailed);
    EXPECT_TRUE(owner.retired);
    EXPECT_EQ(first->shared, std::nullopt);  // the rotated key is never handed out
    EXPECT_EQ(first->links, (std::vector<Bytes>{key(0x40), key(0x41)}));
    EXPECT_EQ(first->applied, (Applied{false, {identity(key(0x40)), identity(key(0x41))}}));

    // The owner is now marked retired and the pool is still full, so this call neither rotates
    // again nor makes new keys.
    auto second = keeper.listenSet({});
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->retiredShared);
    EXPECT_EQ(owner.rotations, 1);
    EXPECT_EQ(second->links, first->links);  // the same spares
}

TEST(LinkKeyKeeperTest, SharedKeyReturnsWhileAListedPhoneLacksALinkKey) {
    Owner owner;
    owner.retired = true;
    owner.secrets = {{"LINKED", key(1)}};
    owner.linkKeyDevices = {"LINKED"};
    auto keeper = owner.keeper();
    // OLD is not among the devices with a link key, so the shared key must be accepted again and
    // the retired mark is cleared. LINKED alone would not need it.
    auto set = keeper.listenSet({"OLD", "LINKED"});
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->shared, key(0xAA));
    EXPECT_FALSE(owner.retired);
    // The phones' own keys in the order of the ids, then the spares.
    EXPECT_EQ(set->links, (std::vector<Bytes>{key(1), key(0x40), key(0x41)}));
    EXPECT_TRUE(set->applied.shared);
    EXPECT_EQ(owner.rotations, 0);

    owner.shared.reset();  // the shared key cannot be read
    // A needed but unreadable shared key fails the whole call, rather than yielding a set that
    // would leave OLD out unnoticed.
    EXPECT_EQ(keeper.listenSet({"OLD"}), std::nullopt);
}

TEST(LinkKeyKeeperTest, FailedRetirementIsTriedAgain) {
    Owner owner;
    // A failed rotation must leave the retired mark unset, since that is what makes the next
    // listenSet try again; hence two rotations by the end.
    owner.rotateWorks = false;
    auto keeper = owner.keeper();
    auto set = keeper.listenSet({});
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->retireFailed);
    EXPECT_FALSE(set->retiredShared);
    EXPECT_FALSE(owner.retired);
    // The shared key stays out of the set even though retiring it failed, because no phone needs
    // it.
    EXPECT_EQ(set->shared, std::nullopt);
    keeper.listenSet({});
    EXPECT_EQ(owner.rotations, 2);
}

TEST(LinkKeyKeeperTest, RefillSkipsUnusableKeysAndGivesUpAfterSevenAttempts) {
    {
        Owner owner;
        // Keys of 16 bytes are rejected for their length. A hundred of them keep the script from
        // running out and falling back to usable 32-byte keys.
        owner.newKeys = std::vector<Bytes>(100, key(1, 16));
        auto keeper = owner.keeper();
        EXPECT_EQ(keeper.grant(std::nullopt, {}), std::nullopt);
        EXPECT_EQ(owner.keysMade, 7);
        EXPECT_TRUE(keeper.spares().empty());
        // With the shared key retired, no phones and no spares, the set would be empty, so the
        // result is nullopt. The refill spends another seven attempts, which makes 14.
        owner.retired = true;
        EXPECT_EQ(keeper.listenSet({}), std::nullopt);  // nothing to accept at all
        EXPECT_EQ(owner.keysMade, 14);
    }
    {
        Owner owner;
        owner.secrets = {{"A", key(7)}};
        owner.linkKeyDevices = {"A"};
        // A duplicate and a phone's own key each cost an attempt.
        owner.newKeys = {key(5), key(5), key(7), key(6)};
        auto keeper = owner.keeper();
        keeper.applied({"A"});
        // Traced by attempt: the first key(5) is kept, the second is a duplicate, key(7) belongs
        // to A, and key(6) fills the pool on the fourth.
        EXPECT_EQ(keeper.spares(), (std::vector<Bytes>{key(5), key(6)}));
        EXPECT_EQ(owner.keysMade, 4);
        // A spare that became a phone's own key leaves the pool at the next refill.
        owner.secrets["B"] = key(5);
        keeper.applied({"A", "B"});
        // key(5) now belongs to B and is dropped, key(6) moves up, and the fifth key made, 0x44,
        // takes the free place.
        EXPECT_EQ(keeper.spares(), (std::vector<Bytes>{key(6), key(0x44)}));
    }
}

TEST(LinkKeyKeeperTest, GrantPrefersASpareTheListenerAcceptsAlready) {
    Owner owner;
    auto keeper = owner.keeper();
    keeper.applied({});
    // This listener accepts only the second spare, so the grant below must choose by what is live
    // and not by position in the pool.
    const Applied running{false, {identity(key(0x41))}};
    EXPECT_TRUE(keeper.listenerReadyForGrant(true, running));
    // Granting takes the key out of the pool, so the same spare cannot go to two phones. What
    // remains, 0x40, is unknown to this listener.
    EXPECT_EQ(keeper.grant(running, {}), (Grant{Grant::Kind::inListener, key(0x41)}));
    EXPECT_EQ(keeper.spares(), std::vector<Bytes>{key(0x40)});
    EXPECT_FALSE(keeper.listenerReadyForGrant(true, running));  // its live spare is gone
    EXPECT_TRUE(keeper.listenerReadyForGrant(false, std::nullopt));
    EXPECT_FALSE(keeper.listenerReadyForGrant(true, std::nullopt));
    EXPECT_TRUE(keeper.hasLiveSpare(std::set<std::string>{identity(key(0x40))}));
    EXPECT_FALSE(keeper.hasLiveSpare(std::nullopt));

    // A key that never reached its phone goes first; one already in the pool changes nothing.
    keeper.returnSpare(key(0x40));
    // A key of 31 bytes is ignored, so a malformed key cannot enter the pool this way.
    keeper.returnSpare(key(0x99, 31));
    EXPECT_EQ(keeper.spares(), std::vector<Bytes>{key(0x40)});
    keeper.returnSpare(key(0x41));
    EXPECT_EQ(keeper.spares(), (std::vector<Bytes>{key(0x41), key(0x40)}));
    // With no running listener to match against, the front of the pool is granted and marked as
    // not yet accepted.
    EXPECT_EQ(keeper.grant(std::nullopt, {}), (Grant{Grant::Kind::notInListener, key(0x41)}));

    keeper.discardSpares();
    EXPECT_TRUE(keeper.spares().empty());
}

TEST(LinkKeyPlanTest, NeedsRestartTable) {
    const std::string own = "own", spare = "spare", stale = "stale";
    struct Case {
        const char* what;
        std::optional<Applied> running;
        bool neededShared;
        std::set<std::string> needed;
        bool expected;
    };
    // The running listener must match the shared flag, hold every own key and hold nothing outside
    // the needed set. Spares are looser: one live spare is enough, so a missing "more" forces no
    // restart, while having none of the needed spares does.
    const std::vector<Case> cases = {
        {"no listener", std::nullopt, true, {own, spare}, false},
        {"shared flag differs", Applied{true, {own, spare}}, false, {own, spare}, true},
        {"accepts a key no longer needed", Applied{false, {own, stale}}, false, {own}, true},
        {"a phone's own key is missing", Applied{false, {spare}}, false, {own, spare}, true},
        {"a live spare", Applied{false, {own, spare}}, false, {own, spare, "more"}, false},
        {"own keys only, no spare needed", Applied{false, {own}}, false, {own}, false},
        {"own keys only, a spare needed", Applied{false, {own}}, false, {own, spare}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkKeyPlan::needsRestart(c.running, c.neededShared, c.needed, {own}), c.expected)
            << c.what;

    EXPECT_FALSE(LinkKeyPlan::sharedNeeded({}, {}));
    // One listed phone without a link key is enough: A has one, B does not, so the shared key is
    // needed.
    EXPECT_TRUE(LinkKeyPlan::sharedNeeded({"A", "B"}, {"A"}));
    EXPECT_FALSE(LinkKeyPlan::sharedNeeded({"A"}, {"A"}));
}

TEST(LinkKeyKeeperTest, NeedsRestartSparesAPhoneBeingServedAndAnOpenPairingScreen) {
    Owner owner;
    owner.secrets = {{"A", key(1)}};
    owner.linkKeyDevices = {"A"};
    auto keeper = owner.keeper();
    keeper.applied({"A"});  // spares 0x40, 0x41
    const Applied ownOnly{false, {identity(key(1))}};
    const Applied withSpare{false, {identity(key(1)), identity(key(0x40)), identity(key(0x41))}};
    // Same identities as withSpare, so only the shared flag can account for a different answer.
    const Applied wrongShared{true, withSpare.identities};

    EXPECT_FALSE(keeper.needsRestart(std::nullopt, {"A"}, true, false, false));
    EXPECT_FALSE(keeper.needsRestart(ownOnly, {"A"}, false, false, false));  // not idle
    EXPECT_TRUE(keeper.needsRestart(ownOnly, {"A"}, true, false, false));
    EXPECT_FALSE(keeper.needsRestart(withSpare, {"A"}, true, false, false));
    // With a pairing screen open, never except right after a grant...
    EXPECT_FALSE(keeper.needsRestart(ownOnly, {"A"}, true, true, false));
    EXPECT_FALSE(keeper.needsRestart(wrongShared, {"A"}, true, true, false));
    // ...and then only when the next phone would find no key the listener accepts.
    EXPECT_TRUE(keeper.needsRestart(ownOnly, {"A"}, true, true, true));
    // A live spare is present, so the next phone can still be served and the wrong shared flag
    // alone does not interrupt pairing.
    EXPECT_FALSE(keeper.needsRestart(wrongShared, {"A"}, true, true, true));
    owner.linkKeyDevices.clear();  // now the shared key is needed and the listener lacks it
    EXPECT_TRUE(keeper.needsRestart(withSpare, {"A"}, true, true, true));
}

}  // namespace link_key_tests
}  // namespace
}  // namespace duvela
