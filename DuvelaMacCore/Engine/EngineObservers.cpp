/*
 * Keeps observers in the order they were added, each under an id that is not reused, and calls
 * them one after the other. Both public notifications go through one template that walks a copy of
 * the list and checks it against the live one.
 */
#include "DuvelaMacCore/Engine/EngineObservers.h"

#include <algorithm>

namespace duvela {

EngineApi::ObserverID EngineObservers::add(EngineObserver observer) {
    const auto id = nextID_++;
    entries_.emplace_back(id, std::make_shared<const EngineObserver>(std::move(observer)));
    return id;
}

// An unknown or already removed id changes nothing.
void EngineObservers::remove(EngineApi::ObserverID id) {
    std::erase_if(entries_, [id](const Entry& entry) { return entry.first == id; });
}

bool EngineObservers::contains(EngineApi::ObserverID id) const {
    return std::ranges::any_of(entries_, [id](const Entry& entry) { return entry.first == id; });
}

template <class Call>
void EngineObservers::notify(Call call) const {
    // The copy keeps every callback alive while it runs, also one that removes itself.
    const auto snapshot = entries_;
    // The check runs against the live list before each call, so an observer removed by an earlier
    // callback in this round is skipped.
    for (const auto& [id, observer] : snapshot)
        if (contains(id)) call(*observer);
}

void EngineObservers::notifyChanged() const {
    notify([](const EngineObserver& observer) {
        if (observer.changed) observer.changed();
    });
}

void EngineObservers::notifyReceiverUnpaired(const std::string& deviceID) const {
    notify([&deviceID](const EngineObserver& observer) {
        if (observer.receiverUnpaired) observer.receiverUnpaired(deviceID);
    });
}

}  // namespace duvela
