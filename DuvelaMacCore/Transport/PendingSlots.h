// Bounded admission of connections still in their handshake: at most `maxTotal` at once, and at
// most `maxPerKey` under one key (a peer). A newcomer is always admitted; the oldest connection of
// its own key, or else the oldest of all, is named for eviction, and the owner cancels it. A plain
// value, generic over the identity of what it admits; no I/O, no lock: the owner keeps it on one
// serial queue. Each admission looks at every entry (a handful) once or twice.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace duvela {

template <class Identity, class Hash = std::hash<Identity>>
class PendingSlots {
  public:
    struct Entry {
        std::string key;
        std::uint64_t order = 0;  // admission number; larger is later
    };

    // Limits below 1 count as 1.
    PendingSlots(std::int64_t maxTotal, std::int64_t maxPerKey)
        : maxTotal_(std::max<std::int64_t>(1, maxTotal)),
          maxPerKey_(std::max<std::int64_t>(1, maxPerKey)) {}

    // Admits `identity` under `key`; returns the identity that must give way, if any.
    std::optional<Identity> admit(const Identity& identity, const std::string& key) {
        std::optional<Identity> evicted;
        const auto sameKey = countForKey(key);
        if (sameKey < maxPerKey_) {
            if (count() >= maxTotal_) evicted = oldest([](const Entry&) { return true; });
        } else {
            evicted = oldest([&](const Entry& entry) { return entry.key == key; });
        }
        if (evicted) entries_.erase(*evicted);
        entries_[identity] = Entry{key, ++counter_};
        return evicted;
    }

    void remove(const Identity& identity) { entries_.erase(identity); }
    std::int64_t count() const { return static_cast<std::int64_t>(entries_.size()); }
    std::int64_t countForKey(const std::string& key) const {
        return std::count_if(entries_.begin(), entries_.end(),
                             [&](const auto& item) { return item.second.key == key; });
    }
    bool contains(const Identity& identity) const { return entries_.contains(identity); }

    std::int64_t maxTotal() const { return maxTotal_; }
    std::int64_t maxPerKey() const { return maxPerKey_; }
    std::uint64_t counter() const { return counter_; }
    const std::unordered_map<Identity, Entry, Hash>& entries() const { return entries_; }

  private:
    template <class Predicate>
    std::optional<Identity> oldest(Predicate matches) const {
        std::optional<Identity> found;
        std::uint64_t smallest = 0;
        for (const auto& [identity, entry] : entries_) {
            if (!matches(entry)) continue;
            if (!found || entry.order < smallest) {
                found = identity;
                smallest = entry.order;
            }
        }
        return found;
    }

    std::int64_t maxTotal_;
    std::int64_t maxPerKey_;
    std::unordered_map<Identity, Entry, Hash> entries_;
    std::uint64_t counter_ = 0;
};

}  // namespace duvela
