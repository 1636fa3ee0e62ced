/*
 * Keeps the paired phones and their half-finished replacements consistent while changes are made
 * in memory. A replacement starts in `add`, which lists the new phone beside the old one, and ends
 * when `confirmReplacement` sees either of them connect or `grantUndelivered` withdraws the new
 * one. `devices`, `pendingReplacements` and `pendingGrants` are shared state that must change
 * together. Methods alter them at once and return the outside work as `Effects`, which larger
 * steps merge from smaller ones.
 */
#include "DuvelaMacCore/Trust/PairingBook.h"

#include <algorithm>

#include "DuvelaMacCore/Trust/PairingRegistry.h"

namespace duvela {

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void appendUnique(std::vector<std::string>& ids, const std::string& id) {
    if (!contains(ids, id)) ids.push_back(id);
}

}  // namespace

void PairingBook::Effects::merge(const Effects& nested) {
    deleteKeys.insert(deleteKeys.end(), nested.deleteKeys.begin(), nested.deleteKeys.end());
    remember.insert(remember.end(), nested.remember.begin(), nested.remember.end());
    forget.insert(forget.end(), nested.forget.begin(), nested.forget.end());
    disconnect.insert(disconnect.end(), nested.disconnect.begin(), nested.disconnect.end());
    for (const auto& [id, on] : nested.viewOnlyMarks) viewOnlyMarks[id] = on;
}

// The pointer goes into `devices`, so it is valid just until the list next changes; `add` copies
// the record for that reason.
const PairedDevice* PairingBook::find(const std::string& id) const {
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const PairedDevice& device) { return device.id == id; });
    return found == devices.end() ? nullptr : &*found;
}

std::vector<std::string> PairingBook::replacementChain(const std::string& id) const {
    std::vector<std::string> chain{id};
    for (auto next = pendingReplacements.find(id); next != pendingReplacements.end();
         next = pendingReplacements.find(chain.back())) {
        // With C→B and B→A pending, the chain of C is C, B, A. If A→C were pending too, the walk
        // would stop on meeting C again instead of running forever.
        if (contains(chain, next->second)) break;
        chain.push_back(next->second);
    }
    return chain;
}

std::vector<std::string> PairingBook::successors(const std::string& id) const {
    std::vector<std::string> result;
    for (const auto& device : devices)
        if (device.id != id && contains(replacementChain(device.id), id))
            result.push_back(device.id);
    return result;
}

PairingBook::AddResult PairingBook::add(const std::string& id, const std::string& name,
                                        const std::optional<std::string>& model, ReferenceDate now,
                                        const std::optional<std::string>& replacing, int limit) {
    std::optional<PairedDevice> previous;
    // An id that is no longer listed leaves `previous` empty, and the phone is then added as an
    // ordinary new one.
    if (replacing)
        if (const PairedDevice* found = find(*replacing)) previous = *found;
    const std::vector<std::string> replacedBy =
        previous ? successors(previous->id) : std::vector<std::string>{};

    // Counts the phones that will remain once the replacement is settled. With 32 listed, one of
    // them replaced and one earlier successor, 30 remain and a limit of 32 admits the phone. The
    // replaced phone stays listed meanwhile, so the list can briefly exceed the limit. Refusal
    // comes before anything is changed.
    const auto remaining = static_cast<long>(devices.size()) - (previous ? 1 : 0) -
                           static_cast<long>(replacedBy.size());
    if (remaining >= limit) return AddResult::refused();

    // The newest phone of the chain: the one no other successor is replacing.
    std::optional<std::string> nicknameSource;
    if (!replacedBy.empty()) {
        for (auto it = replacedBy.rbegin(); it != replacedBy.rend() && !nicknameSource; ++it) {
            const bool replacedByAnother =
                std::any_of(replacedBy.begin(), replacedBy.end(), [&](const std::string& s) {
                    auto entry = pendingReplacements.find(s);
                    return entry != pendingReplacements.end() && entry->second == *it;
                });
            if (!replacedByAnother) nicknameSource = *it;
        }
    }
    // Reached with no successors, or when they form a loop in which each is replaced by another.
    if (!nicknameSource && previous) nicknameSource = previous->id;

    bool inheritViewOnly = false;
    if (previous) {
        inheritViewOnly = previous->isViewOnly();
        // A mark on the replaced phone or on any withdrawn successor carries over, so pairing
        // again does not lift the view-only restriction.
        for (const auto& device : devices)
            if (device.isViewOnly() && contains(replacedBy, device.id)) inheritViewOnly = true;
    }

    Effects effects;
    // Runs after the nickname and mark are worked out, because `drop` erases the entries and
    // records they are read from. `drop` leaves `pendingGrants` alone, so the grant is erased
    // here.
    for (const auto& successor : replacedBy) {
        pendingGrants.erase(successor);
        effects.merge(drop(successor));
    }
    if (previous) {
        pendingReplacements[id] = previous->id;
        effects.nicknameFrom = nicknameSource;
    }

    PairedDevice device(id, name, model, previous ? previous->addedAt : now);
    if (previous) {
        device.lastSeen = previous->lastSeen;
        device.replaces = previous->id;
    }
    if (inheritViewOnly) device.viewOnly = true;
    // Appending keeps the newest phone last, the order `restoreReplacements` relies on to choose
    // which successor to keep.
    devices.push_back(std::move(device));

    pendingGrants.insert(id);
    effects.save = true;
    if (inheritViewOnly) effects.viewOnlyMarks[id] = true;
    return AddResult::added(std::move(effects));
}

bool PairingBook::hasRoom(const std::optional<std::string>& replacing, int limit) const {
    const auto count = static_cast<long>(devices.size());
    // The same count as in `add`, without changing anything. The two must stay in step, or a phone
    // told there is room could be refused.
    if (replacing && isListed(*replacing))
        return count - 1 - static_cast<long>(successors(*replacing).size()) < limit;
    return count < limit;
}

PairingBook::Effects PairingBook::drop(const std::string& id) {
    std::erase_if(devices, [&](const PairedDevice& device) { return device.id == id; });
    pendingReplacements.erase(id);
    Effects effects;
    effects.deleteKeys.push_back(id);
    effects.forget.push_back(id);
    effects.save = true;
    return effects;
}

PairingBook::Effects PairingBook::remove(const std::string& id) {
    Effects effects;
    if (auto entry = pendingReplacements.find(id); entry != pendingReplacements.end()) {
        const std::string replaced = entry->second;
        // Erased before the recursion, so a loop of replacements ends. For C→B→A, removing C
        // yields the keys to delete in the order A, B, C.
        pendingReplacements.erase(entry);
        effects.merge(remove(replaced));
    }
    effects.deleteKeys.push_back(id);
    effects.remember.push_back(id);
    effects.disconnect.push_back(id);
    std::erase_if(devices, [&](const PairedDevice& device) { return device.id == id; });
    effects.save = true;
    return effects;
}

PairingBook::Effects PairingBook::removeAll(
    const std::optional<std::vector<std::string>>& accounts) {
    Effects effects;
    for (const auto& device : devices) {
        appendUnique(effects.deleteKeys, device.id);
        appendUnique(effects.remember, device.id);
    }
    if (accounts) {
        for (const auto& account : *accounts) {
            // Ids found just in account names have their keys deleted but are not remembered as
            // removed. An id present under both prefixes is entered once.
            for (auto prefix : {PairingRegistry::secretPrefix, PairingRegistry::viewOnlyPrefix}) {
                if (account.starts_with(prefix)) {
                    appendUnique(effects.deleteKeys, account.substr(prefix.size()));
                    break;
                }
            }
        }
    }
    devices.clear();
    pendingReplacements.clear();
    pendingGrants.clear();
    effects.save = true;
    return effects;
}

bool PairingBook::grantReceived(const std::string& id) {
    return pendingGrants.erase(id) > 0;
}

std::optional<PairingBook::Effects> PairingBook::grantUndelivered(const std::string& id) {
    // Once receipt is confirmed the grant is gone, so a late failure report returns none and
    // leaves the phone listed.
    if (pendingGrants.erase(id) == 0) return std::nullopt;
    return drop(id);
}

PairingBook::Effects PairingBook::confirmReplacement(const std::string& id) {
    if (pendingReplacements.empty()) return {};
    // The new phone has connected, so the one it replaces is removed along with anything further
    // down the chain.
    if (auto entry = pendingReplacements.find(id); entry != pendingReplacements.end()) {
        const std::string replaced = entry->second;
        pendingReplacements.erase(entry);
        Effects effects = remove(replaced);
        // Looked up after `remove`, which erases from `devices` and would invalidate an earlier
        // iterator. Clearing `replaces` stops a relaunch from reviving the settled replacement.
        auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const PairedDevice& d) { return d.id == id; });
        if (device != devices.end()) device->replaces.reset();
        effects.save = true;
        return effects;
    }
    // Here the old phone connected, so its would-be successor is given up. Returning at once
    // matters, since `drop` erases the map entry the loop stands on.
    for (const auto& [newPhone, replaced] : pendingReplacements) {
        if (replaced != id) continue;
        const std::string abandoned = newPhone;  // drop() erases the entry
        pendingGrants.erase(abandoned);
        return drop(abandoned);
    }
    return {};
}

PairingBook::Effects PairingBook::setViewOnly(const std::string& id, bool on) {
    const std::vector<std::string> affected = replacementChain(id);
    // Off is stored as absent, not false. A record holding false therefore counts as changed and
    // is rewritten when the mark is turned off.
    const std::optional<bool> target = on ? std::optional<bool>(true) : std::nullopt;
    Effects effects;
    for (auto& device : devices) {
        if (!contains(affected, device.id) || device.viewOnly == target) continue;
        device.viewOnly = target;
        effects.viewOnlyMarks[device.id] = on;
        effects.save = true;
    }
    return effects;
}

std::set<std::string> PairingBook::viewOnlyDeviceIDs() const {
    std::set<std::string> result;
    for (const auto& device : devices) {
        if (!device.isViewOnly()) continue;
        // A mark on a new phone also covers the listed phones it is replacing, but a mark on an
        // old phone does not reach its successor here.
        for (const auto& id : replacementChain(device.id))
            if (isListed(id)) result.insert(id);
    }
    return result;
}

PairingBook::Effects PairingBook::restoreReplacements() {
    Effects effects;
    for (auto& device : devices) {
        if (!device.replaces) continue;
        if (isListed(*device.replaces)) {
            pendingReplacements[device.id] = *device.replaces;
        } else {
            device.replaces.reset();
            effects.save = true;
        }
    }

    std::map<std::string, std::vector<std::string>> groups;  // ascending by replaced id
    for (const auto& device : devices)
        if (auto entry = pendingReplacements.find(device.id); entry != pendingReplacements.end())
            appendUnique(groups[entry->second], device.id);

    for (const auto& [replaced, group] : groups) {
        if (group.size() < 2) continue;
        // The last in list order is the most recently added. If B and then C both replace A, C
        // stays and B goes, with any phone replacing B; a phone replacing C stays because its
        // chain contains C.
        const std::string& kept = group.back();
        std::vector<std::string> withdrawn;
        for (const auto& successor : successors(replaced))
            if (successor != kept && !contains(replacementChain(successor), kept))
                withdrawn.push_back(successor);
        // Dropping waits until the list is complete, because `successors` and `replacementChain`
        // read the state that `drop` changes.
        for (const auto& successor : withdrawn) {
            pendingGrants.erase(successor);
            effects.merge(drop(successor));
            effects.save = true;
        }
    }
    return effects;
}

std::vector<PairedDevice> PairingBook::devicesExcludingReplaced() const {
    std::set<std::string> replaced;
    for (const auto& [newPhone, old] : pendingReplacements) replaced.insert(old);
    std::vector<PairedDevice> result;
    for (const auto& device : devices)
        if (!replaced.contains(device.id)) result.push_back(device);
    return result;
}

std::vector<std::string> PairingBook::removedList(const std::vector<std::string>& stored,
                                                  const std::vector<std::string>& newlyRemoved,
                                                  int limit,
                                                  const std::set<std::string>& protectedIDs) {
    std::vector<std::string> list;
    // An id removed again moves to the end and counts as recent. Stored [a, b, c] with new [a, d]
    // gives [b, c, a, d].
    for (const auto& id : stored)
        if (!contains(newlyRemoved, id)) list.push_back(id);
    list.insert(list.end(), newlyRemoved.begin(), newlyRemoved.end());
    if (static_cast<long>(list.size()) <= limit) return list;

    long excess = static_cast<long>(list.size()) - limit;
    std::vector<std::string> result;
    for (const auto& id : list) {
        // The oldest unprotected ids go first: at limit 3 that list becomes [c, a, d], or [b, a,
        // d] if b is protected. With too many protected ids the result stays above the limit.
        if (excess > 0 && !protectedIDs.contains(id)) {
            --excess;
            continue;
        }
        result.push_back(id);
    }
    return result;
}

}  // namespace duvela
