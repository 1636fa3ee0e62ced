#pragma once
// Bounded admission of connections still in their handshake: at most `maxTotal` in all and
// `maxPerKey` under one peer key. A newcomer is always admitted; the oldest connection of its own
// key, or else the oldest of all, is named for eviction, and the owner cancels it. A plain value,
// generic over the identity of what it admits; it does no I/O and takes no lock: the stream server
// and the pairing server each keep one on their own serial queue.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace duvela {

template <class Identity, class Hash = std::hash<Identity>>
class PendingSlots {
  public:
    struct Entry {
        std::string key;
        std::uint64_t order = 0;  // admission number; larger is later
    };

    // Limits below 1 count as 1.
    PendingSlots(int maxTotal, int maxPerKey)
        : maxTotal_(maxTotal < 1 ? 1 : maxTotal), maxPerKey_(maxPerKey < 1 ? 1 : maxPerKey) {}

    // Admits `identity` under `key` and answers the identity to evict, if any. The identity is
    // taken out before the choice, so a re-admitted identity never evicts itself or counts
    // twice.
    std::optional<Identity> admit(const Identity& identity, const std::string& key) {
        entries_.erase(identity);
        std::optional<Identity> evicted;
        int sameKey = 0;
        const Identity* oldestOfKey = nullptr;
        const Identity* oldestOfAll = nullptr;
        std::uint64_t oldestKeyOrder = UINT64_MAX;
        std::uint64_t oldestOrder = UINT64_MAX;
        for (const auto& [held, entry] : entries_) {
            if (entry.order < oldestOrder) {
                oldestOrder = entry.order;
                oldestOfAll = &held;
            }
            if (entry.key != key) continue;
            ++sameKey;
            if (entry.order < oldestKeyOrder) {
                oldestKeyOrder = entry.order;
                oldestOfKey = &held;
            }
        }
        if (sameKey >= maxPerKey_) {
            evicted = *oldestOfKey;
        } else if (static_cast<int>(entries_.size()) >= maxTotal_ && oldestOfAll != nullptr) {
            evicted = *oldestOfAll;
        }
        if (evicted) entries_.erase(*evicted);
        entries_[identity] = Entry{key, ++counter_};
        return evicted;
    }

    void remove(const Identity& identity) { entries_.erase(identity); }
    int count() const { return static_cast<int>(entries_.size()); }
    int countForKey(const std::string& key) const {
        int n = 0;
        for (const auto& [held, entry] : entries_) n += entry.key == key ? 1 : 0;
        return n;
    }
    bool contains(const Identity& identity) const { return entries_.contains(identity); }

    int maxTotal() const { return maxTotal_; }
    int maxPerKey() const { return maxPerKey_; }
    std::uint64_t counter() const { return counter_; }
    const std::unordered_map<Identity, Entry, Hash>& entries() const { return entries_; }

  private:
    int maxTotal_;
    int maxPerKey_;
    std::unordered_map<Identity, Entry, Hash> entries_;
    std::uint64_t counter_ = 0;
};

}  // namespace duvela
