#include <gtest/gtest.h>

#include "DuvelaMacCore/Transport/PendingSlots.h"

namespace duvela {
namespace {

using Slots = PendingSlots<std::string>;

TEST(PendingSlotsTest, EvictionTable) {
    struct Admission {
        std::string identity;
        std::string key;
        std::optional<std::string> evicted;
    };
    struct Case {
        const char* what;
        int maxTotal;
        int maxPerKey;
        std::vector<Admission> admissions;
        std::set<std::string> left;
    };
    const std::vector<Case> cases = {
        {"the key's limit evicts the key's oldest",
         8,
         2,
         {{"a", "K1", {}}, {"b", "K1", {}}, {"c", "K1", "a"}},
         {"b", "c"}},
        {"nine keys: the ninth evicts the first",
         8,
         2,
         {{"1", "K1", {}},
          {"2", "K2", {}},
          {"3", "K3", {}},
          {"4", "K4", {}},
          {"5", "K5", {}},
          {"6", "K6", {}},
          {"7", "K7", {}},
          {"8", "K8", {}},
          {"9", "K9", "1"}},
         {"2", "3", "4", "5", "6", "7", "8", "9"}},
        {"the total evicts the oldest of all though the key has room",
         2,
         2,
         {{"a", "K1", {}}, {"b", "K1", {}}, {"c", "K2", "a"}},
         {"b", "c"}},
        {"the key's limit comes first",
         3,
         1,
         {{"a", "K1", {}}, {"b", "K2", {}}, {"d", "K1", "a"}},
         {"b", "d"}},
        {"limits below 1 count as 1", 0, -3, {{"a", "K1", {}}, {"b", "K2", "a"}}, {"b"}},
    };
    for (const auto& c : cases) {
        Slots slots(c.maxTotal, c.maxPerKey);
        for (const auto& admission : c.admissions)
            EXPECT_EQ(slots.admit(admission.identity, admission.key), admission.evicted)
                << c.what << ": admitting " << admission.identity;
        std::set<std::string> left;
        for (const auto& [identity, entry] : slots.entries()) left.insert(identity);
        EXPECT_EQ(left, c.left) << c.what;
    }
}

TEST(PendingSlotsTest, CounterKeepsGrowingAndRemovalIsQuiet) {
    Slots slots(8, 2);
    EXPECT_EQ(slots.admit("a", "K"), std::nullopt);
    EXPECT_EQ(slots.entries().at("a").order, 1u);
    slots.admit("b", "K");
    EXPECT_EQ(slots.countForKey("K"), 2);
    slots.remove("a");
    slots.remove("b");
    slots.remove("never");
    EXPECT_EQ(slots.count(), 0);
    slots.admit("c", "K");
    EXPECT_EQ(slots.entries().at("c").order, 3u);
    EXPECT_TRUE(slots.contains("c"));
    EXPECT_FALSE(slots.contains("a"));
}

}  // namespace
}  // namespace duvela
