/*
 * Exercises PairingBook, which holds the listed phones together with the grants and replacements
 * still pending. Its methods change only the book and return Effects, which tell the caller which
 * keys to delete, which ids to remember or forget, whom to disconnect and whether to save. A
 * replacement starts with add, keeps both phones listed, and settles through confirmReplacement,
 * remove or a failed grant; restoreReplacements rebuilds the pending state from the replaces
 * fields of a stored list. The tests therefore compare both the returned effects and the state
 * left in the book.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Trust/PairingBook.h"

namespace duvela {
namespace {
namespace pairing_book_tests {

using Effects = PairingBook::Effects;
using Ids = std::vector<std::string>;

// Two distinct times, so a date inherited from an old phone can be told from one set by add.
const ReferenceDate earlier{100.0};
const ReferenceDate now{200.0};

// Builds a record directly, without add, so a replaces id given here does not create an entry in
// pendingReplacements; tests that need one set it themselves or call restoreReplacements.
PairedDevice listed(std::string id, std::optional<bool> viewOnly = std::nullopt,
                    std::optional<std::string> replaces = std::nullopt) {
    return PairedDevice(id, "name " + id, "model", earlier, ReferenceDate{150.0},
                        std::move(replaces), viewOnly);
}

Ids idsOf(const std::vector<PairedDevice>& devices) {
    Ids ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
}

// What withdrawing a phone that never settled reports: its keys go and its id is forgotten, but it
// is neither remembered as removed nor disconnected.
Effects dropped(const std::string& id) {
    Effects effects;
    effects.deleteKeys = {id};
    effects.forget = {id};
    effects.save = true;
    return effects;
}

PairingBook bookOf(int count) {
    PairingBook book;
    for (int i = 0; i < count; ++i) book.devices.push_back(listed("D" + std::to_string(i)));
    return book;
}

TEST(PairingBookTest, AddStaysWithinTheLimitUnlessItReplacesAPhone) {
    PairingBook book = bookOf(32);
    const PairingBook before = book;
    // The book is exactly full, and naming a phone that is not listed gives no exemption from the
    // limit.
    EXPECT_FALSE(book.hasRoom(std::nullopt, 32));
    EXPECT_FALSE(book.hasRoom("unlisted", 32));
    EXPECT_EQ(book.add("NEW", "n", std::nullopt, now, std::nullopt, 32),
              PairingBook::AddResult::refused());
    EXPECT_EQ(book.add("NEW", "n", std::nullopt, now, "unlisted", 32),
              PairingBook::AddResult::refused());
    EXPECT_EQ(book, before);

    EXPECT_TRUE(book.hasRoom("D5", 32));
    auto result = book.add("NEW", "n", "m", now, "D5", 32);
    ASSERT_FALSE(result.tooMany);
    // Old and new stay listed together until the replacement settles, so a full book of 32 holds
    // 33 for that time.
    EXPECT_EQ(book.devices.size(), 33u);
    // The new phone takes over the old one's dates and names it until the replacement settles.
    EXPECT_EQ(book.devices.back(),
              PairedDevice("NEW", "n", "m", earlier, ReferenceDate{150.0}, "D5", std::nullopt));
    EXPECT_EQ(book.pendingReplacements, (std::map<std::string, std::string>{{"NEW", "D5"}}));
    EXPECT_EQ(book.pendingGrants, std::set<std::string>{"NEW"});
    Effects expected;
    expected.save = true;
    expected.nicknameFrom = "D5";
    EXPECT_EQ(result.effects, expected);

    // A plain add into a book with room: a new record dated now, nothing inherited.
    PairingBook small = bookOf(1);
    auto plain = small.add("P", "p", std::nullopt, now, std::nullopt, 32);
    EXPECT_EQ(small.devices.back(), PairedDevice("P", "p", std::nullopt, now));
    Effects saved;
    saved.save = true;
    EXPECT_EQ(plain.effects, saved);
}

TEST(PairingBookTest, SecondGrantForTheSameOldPhoneThrowsTheFirstAwayAndMovesItsNickname) {
    PairingBook book = bookOf(2);
    // N1 is still pending for D0 when N2 arrives for the same phone. N1 is withdrawn, and N2 takes
    // its nickname from N1, the latest holder, and not from D0.
    book.add("N1", "n1", std::nullopt, now, "D0", 32);
    auto second = book.add("N2", "n2", std::nullopt, now, "D0", 32);
    ASSERT_FALSE(second.tooMany);
    EXPECT_EQ(second.effects.deleteKeys, Ids{"N1"});
    EXPECT_EQ(second.effects.forget, Ids{"N1"});
    EXPECT_EQ(second.effects.nicknameFrom, "N1");
    EXPECT_TRUE(second.effects.save);
    EXPECT_EQ(idsOf(book.devices), (Ids{"D0", "D1", "N2"}));
    EXPECT_EQ(book.pendingGrants, std::set<std::string>{"N2"});
    EXPECT_EQ(book.pendingReplacements, (std::map<std::string, std::string>{{"N2", "D0"}}));

    // A chain D0 ← N2 ← N3, replaced again from D0: both are withdrawn, the newest names it.
    book.add("N3", "n3", std::nullopt, now, "N2", 32);
    auto fourth = book.add("N4", "n4", std::nullopt, now, "D0", 32);
    // Withdrawn successors are reported from the oldest to the newest.
    EXPECT_EQ(fourth.effects.deleteKeys, (Ids{"N2", "N3"}));
    EXPECT_EQ(fourth.effects.nicknameFrom, "N3");
    EXPECT_EQ(idsOf(book.devices), (Ids{"D0", "D1", "N4"}));
}

TEST(PairingBookTest, ReplacingAViewOnlyPhoneInheritsTheMark) {
    struct Case {
        std::optional<bool> old;
        std::optional<bool> expected;
        std::map<std::string, bool> marks;
    };
    // Only true is passed on. An old mark of false gives the new phone no value and no mark to
    // write, just as an absent one does.
    for (const auto& c : {Case{true, true, {{"NEW", true}}}, Case{false, std::nullopt, {}},
                          Case{std::nullopt, std::nullopt, {}}}) {
        PairingBook book;
        book.devices = {listed("OLD", c.old)};
        auto result = book.add("NEW", "n", std::nullopt, now, "OLD", 32);
        EXPECT_EQ(book.devices.back().viewOnly, c.expected);
        EXPECT_EQ(result.effects.viewOnlyMarks, c.marks);
    }
    // A view-only successor passes the mark on too.
    PairingBook book;
    book.devices = {listed("OLD"), listed("MID", true, "OLD")};
    // Set by hand because the devices were assigned directly.
    book.pendingReplacements = {{"MID", "OLD"}};
    book.add("NEW", "n", std::nullopt, now, "OLD", 32);
    // OLD itself carries no mark; it comes from MID, which this add withdraws. Without that,
    // replacing the phone again would lift the restriction.
    EXPECT_EQ(book.devices.back().viewOnly, true);
}

TEST(PairingBookTest, ConfirmReplacementSettlesEitherWay) {
    // Gives each block its own book with NEW pending for OLD, so that one outcome cannot affect
    // the next.
    auto pending = [] {
        PairingBook book;
        book.devices = {listed("OLD"), listed("OTHER")};
        book.add("NEW", "n", std::nullopt, now, "OLD", 32);
        return book;
    };
    {  // The new phone connected: the old one is removed for good.
        PairingBook book = pending();
        Effects effects = book.confirmReplacement("NEW");
        EXPECT_EQ(effects.deleteKeys, Ids{"OLD"});
        // A settled removal is remembered, unlike a withdrawn grant, which is only forgotten.
        EXPECT_EQ(effects.remember, Ids{"OLD"});
        EXPECT_EQ(effects.disconnect, Ids{"OLD"});
        EXPECT_TRUE(effects.save);
        EXPECT_EQ(idsOf(book.devices), (Ids{"OTHER", "NEW"}));
        // The link to the old phone is cleared in the record too, so a later restore does not
        // treat the replacement as pending.
        EXPECT_EQ(book.devices.back().replaces, std::nullopt);
        EXPECT_TRUE(book.pendingReplacements.empty());
    }
    {  // The old phone came back first: the new one is dropped, the old stays as it was.
        PairingBook book = pending();
        Effects effects = book.confirmReplacement("OLD");
        EXPECT_EQ(effects, dropped("NEW"));
        // Only NEW and its pending entries go; OLD keeps its dates and its place in the list.
        EXPECT_EQ(book.devices, (std::vector<PairedDevice>{listed("OLD"), listed("OTHER")}));
        EXPECT_TRUE(book.pendingGrants.empty());
        EXPECT_TRUE(book.pendingReplacements.empty());
    }
    {  // A phone in no replacement changes nothing.
        PairingBook book = pending();
        const PairingBook before = book;
        EXPECT_EQ(book.confirmReplacement("OTHER"), Effects{});
        EXPECT_EQ(book, before);
        PairingBook none = bookOf(1);
        EXPECT_EQ(none.confirmReplacement("D0"), Effects{});
    }
}

TEST(PairingBookTest, RemovingAPendingReplacementRemovesTheChainOldestFirst) {
    PairingBook book;
    book.devices = {listed("A"), listed("KEEP")};
    book.add("B", "b", std::nullopt, now, "A", 32);
    book.add("C", "c", std::nullopt, now, "B", 32);
    // C replaces B, which replaces A. Removing C must take both predecessors along, or a phone the
    // user had already replaced would remain paired.
    Effects effects = book.remove("C");
    EXPECT_EQ(effects.deleteKeys, (Ids{"A", "B", "C"}));
    EXPECT_EQ(effects.remember, (Ids{"A", "B", "C"}));
    EXPECT_EQ(effects.disconnect, (Ids{"A", "B", "C"}));
    EXPECT_TRUE(effects.forget.empty());
    EXPECT_TRUE(effects.save);
    EXPECT_EQ(idsOf(book.devices), Ids{"KEEP"});
    EXPECT_TRUE(book.pendingReplacements.empty());

    // Dropping and removing an unlisted id still reports its keys for deletion.
    EXPECT_EQ(book.drop("ghost"), dropped("ghost"));
    EXPECT_EQ(book.remove("ghost").deleteKeys, Ids{"ghost"});
}

TEST(PairingBookTest, GrantsSettleOnce) {
    PairingBook book = bookOf(1);
    book.add("NEW", "n", std::nullopt, now, std::nullopt, 32);
    // True only on the call that settles the grant; a repeat reports that there was nothing left
    // to settle.
    EXPECT_TRUE(book.grantReceived("NEW"));
    EXPECT_FALSE(book.grantReceived("NEW"));
    // A late report of failure must not drop a phone that has confirmed its key.
    EXPECT_EQ(book.grantUndelivered("NEW"), std::nullopt);  // received already
    EXPECT_EQ(idsOf(book.devices), (Ids{"D0", "NEW"}));

    book.add("LOST", "l", std::nullopt, now, std::nullopt, 32);
    EXPECT_EQ(book.grantUndelivered("LOST"), dropped("LOST"));
    EXPECT_EQ(idsOf(book.devices), (Ids{"D0", "NEW"}));
}

TEST(PairingBookTest, ViewOnlyMarksFollowTheReplacementChain) {
    PairingBook book;
    book.devices = {listed("OLD", false), listed("SET", true), listed("PLAIN")};
    book.add("NEW", "n", std::nullopt, now, "OLD", 32);

    Effects on = book.setViewOnly("NEW", true);  // the phone and the one it replaces
    // OLD held an explicit false, which is overwritten as the mark spreads along the chain.
    EXPECT_EQ(on.viewOnlyMarks, (std::map<std::string, bool>{{"NEW", true}, {"OLD", true}}));
    EXPECT_TRUE(on.save);
    EXPECT_EQ(book.viewOnlyDeviceIDs(), (std::set<std::string>{"NEW", "OLD", "SET"}));

    EXPECT_EQ(book.setViewOnly("SET", true), Effects{});  // already on: nothing to save

    PairingBook stored;
    // A stored false is rewritten as absent once, which needs a save; the second identical call
    // then finds nothing to change.
    stored.devices = {listed("F", false)};
    Effects off = stored.setViewOnly("F", false);
    EXPECT_EQ(stored.devices[0].viewOnly, std::nullopt);  // false is stored as absent
    EXPECT_EQ(off.viewOnlyMarks, (std::map<std::string, bool>{{"F", false}}));
    EXPECT_TRUE(off.save);
    EXPECT_EQ(stored.setViewOnly("F", false), Effects{});

    // A view-only new phone makes the phone it replaces view-only until the replacement settles.
    PairingBook chain;
    chain.devices = {listed("OLD"), listed("NEW", true, "OLD")};
    chain.pendingReplacements = {{"NEW", "OLD"}};
    // OLD has no mark in its own record; it is included because its pending successor is
    // view-only.
    EXPECT_EQ(chain.viewOnlyDeviceIDs(), (std::set<std::string>{"NEW", "OLD"}));
    // The replaced phone is left out, so a pair in mid-replacement shows up once, as its new
    // phone.
    EXPECT_EQ(idsOf(chain.devicesExcludingReplaced()), Ids{"NEW"});
}

TEST(PairingBookTest, RestoreReplacementsAfterARelaunch) {
    PairingBook book;
    // FIRST and SECOND both name OLD, and only SECOND survives. LOST names a phone that is not
    // listed, so it stays as an ordinary phone without the link.
    book.devices = {listed("OLD"),
                    listed("FIRST", std::nullopt, "OLD"),
                    listed("LOST", std::nullopt, "unlisted"),
                    listed("SECOND", std::nullopt, "OLD"),
                    listed("X"),
                    listed("Y", std::nullopt, "X")};
    book.pendingGrants = {"FIRST"};
    Effects effects = book.restoreReplacements();
    EXPECT_EQ(effects.deleteKeys, Ids{"FIRST"});
    EXPECT_EQ(effects.forget, Ids{"FIRST"});
    EXPECT_TRUE(effects.save);
    EXPECT_EQ(idsOf(book.devices), (Ids{"OLD", "LOST", "SECOND", "X", "Y"}));
    EXPECT_EQ(book.devices[1].replaces, std::nullopt);  // named no listed phone
    EXPECT_EQ(book.pendingReplacements,
              (std::map<std::string, std::string>{{"SECOND", "OLD"}, {"Y", "X"}}));
    // The withdrawn phone's grant is cleared with its record.
    EXPECT_TRUE(book.pendingGrants.empty());

    PairingBook clean;
    clean.devices = {listed("X"), listed("Y", std::nullopt, "X")};
    // A list that is already consistent yields no effects, so an ordinary relaunch causes no save.
    EXPECT_EQ(clean.restoreReplacements(), Effects{});
}

TEST(PairingBookTest, RemoveAllCollectsIdsFromTheListAndTheKeychain) {
    struct Case {
        std::optional<Ids> accounts;
        Ids deleteKeys;
    };
    // Ids from the list come first, then ids found only in the keychain, in the order met: D, then
    // C. D occurs under both prefixes but is reported once, and an account with neither prefix
    // adds nothing. Without a keychain listing, the list alone is used.
    const std::vector<Case> cases = {
        {Ids{"device:A", "viewonly:A", "pairing-key"}, {"A", "B"}},
        {Ids{"device:C"}, {"A", "B", "C"}},
        {Ids{"viewonly:D", "device:C", "device:D"}, {"A", "B", "D", "C"}},
        {std::nullopt, {"A", "B"}},
    };
    for (const auto& c : cases) {
        PairingBook book;
        book.devices = {listed("A"), listed("B")};
        book.add("N", "n", std::nullopt, now, "A", 32);
        // N's pending grant and replacement remain, so the comparison with an empty book below
        // also proves that those are cleared.
        book.devices.pop_back();  // keep A and B listed, N only pending
        Effects effects = book.removeAll(c.accounts);
        EXPECT_EQ(effects.deleteKeys, c.deleteKeys);
        // Only listed phones are remembered; ids known from the keychain alone have their keys
        // deleted and nothing more.
        EXPECT_EQ(effects.remember, (Ids{"A", "B"}));
        EXPECT_TRUE(effects.save);
        EXPECT_EQ(book, PairingBook{});
    }
}

TEST(PairingBookTest, RemovedListIsCappedOldestFirstSparingProtectedIds) {
    Ids full;
    for (int i = 0; i < 64; ++i) full.push_back("R" + std::to_string(i));
    const Ids added{"N1", "N2", "N3"};

    // 64 old ids and 3 new ones make 67, so the three oldest, R0 to R2, fall out.
    Ids expected(full.begin() + 3, full.end());
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_EQ(PairingBook::removedList(full, added, 64, {}), expected);

    // Ids that still have a secret in the keychain are never left out.
    std::set<std::string> everyId(full.begin(), full.end());
    everyId.insert(added.begin(), added.end());
    // Protection outranks the cap: with every id protected, all 67 stay.
    EXPECT_EQ(PairingBook::removedList(full, added, 64, everyId).size(), 67u);

    // R1 is protected: R0, R2 and R3 go.
    Ids spared{"R1"};
    spared.insert(spared.end(), full.begin() + 4, full.end());
    spared.insert(spared.end(), added.begin(), added.end());
    // R1 stays at the front, followed by R4 to R63 and the three new ids: 1 + 60 + 3 = 64.
    EXPECT_EQ(PairingBook::removedList(full, added, 64, {"R1"}), spared);

    // An id removed again moves to the end instead of appearing twice.
    EXPECT_EQ(PairingBook::removedList({"A", "B", "C"}, {"A"}, 64, {}), (Ids{"B", "C", "A"}));
}

}  // namespace pairing_book_tests
}  // namespace
}  // namespace duvela
