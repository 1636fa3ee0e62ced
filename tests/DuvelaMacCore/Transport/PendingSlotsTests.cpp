// Pending slots: who gives way when a newcomer arrives, by key first and then by age.
#include <gtest/gtest.h>

#include "DuvelaMacCore/Transport/PendingSlots.h"

namespace duvela {
namespace {

struct Admission {
    std::string identity;
    std::string key;
    // The identity that has to give way to this newcomer; empty when nobody does.
    std::optional<std::string> evicts;
};

struct Case {
    const char* name;
    int maxTotal;
    int maxPerKey;
    std::vector<Admission> admissions;
    std::vector<std::string> heldAfter;
};

// With limits 2 and 2, a and b under K1 and then c under K2, the total is full, so a goes although
// K2 holds nothing. With limits 0 and -3 there is one slot in all, so b evicts a despite its
// different key. A re-admitted a leaves first, which frees the room it then takes.
TEST(PendingSlots, TheNewcomerIsAdmittedAndTheOldestOfItsKeyOrOfAllGivesWay) {
    const std::vector<Case> cases = {
        {"third of one key evicts that key's oldest",
         8,
         2,
         {{"a", "K1", {}}, {"b", "K1", {}}, {"c", "K1", "a"}},
         {"b", "c"}},
        {"ninth of nine keys evicts the first",
         8,
         2,
         {{"1", "k1", {}},
          {"2", "k2", {}},
          {"3", "k3", {}},
          {"4", "k4", {}},
          {"5", "k5", {}},
          {"6", "k6", {}},
          {"7", "k7", {}},
          {"8", "k8", {}},
          {"9", "k9", "1"}},
         {"2", "3", "4", "5", "6", "7", "8", "9"}},
        {"a full total evicts the oldest of all although the key had room",
         2,
         2,
         {{"a", "K1", {}}, {"b", "K1", {}}, {"c", "K2", "a"}},
         {"b", "c"}},
        {"the key limit wins over the total",
         3,
         1,
         {{"a", "K1", {}}, {"b", "K2", {}}, {"d", "K1", "a"}},
         {"b", "d"}},
        {"limits below 1 count as 1", 0, -3, {{"a", "K1", {}}, {"b", "K2", "a"}}, {"b"}},
        // Re-admitting an identity neither evicts it nor counts it twice.
        {"a re-admitted identity is taken out first",
         2,
         2,
         {{"a", "K1", {}}, {"b", "K1", {}}, {"a", "K1", {}}},
         {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingSlots<std::string> slots(c.maxTotal, c.maxPerKey);
        // The order of the list is the age of the slots, so swapping two admissions changes who is
        // evicted.
        for (const Admission& admission : c.admissions) {
            EXPECT_EQ(slots.admit(admission.identity, admission.key), admission.evicts)
                << admission.identity;
        }
        // The identities in heldAfter are distinct, so the count and the lookups together prove
        // that exactly these are held.
        EXPECT_EQ(slots.count(), static_cast<int>(c.heldAfter.size()));
        for (const std::string& held : c.heldAfter) EXPECT_TRUE(slots.contains(held)) << held;
    }
}

// Order numbers are not reused: identity 1 gets 1, and after its removal has emptied the slots
// identity 2 gets 2 rather than starting again at 1. Age comparisons rely on later admissions
// having larger numbers.
TEST(PendingSlots, AdmissionNumbersKeepGrowingAcrossAnEmptiedValue) {
    PendingSlots<int> slots(8, 2);
    EXPECT_EQ(slots.admit(1, "k"), std::nullopt);
    EXPECT_EQ(slots.entries().at(1).order, 1u);
    slots.remove(1);
    slots.remove(42);  // holds no slot: nothing changes
    EXPECT_EQ(slots.count(), 0);
    slots.admit(2, "k");
    EXPECT_EQ(slots.entries().at(2).order, 2u);
    slots.admit(3, "k");
    EXPECT_EQ(slots.countForKey("k"), 2);
    // A key that was never admitted counts as 0 instead of being an error.
    EXPECT_EQ(slots.countForKey("other"), 0);
}

}  // namespace
}  // namespace duvela
