// The device book half of the pairing flow: the model's list, the stored list and the keychain
// items changed together, and the names shown for phones.
#include <algorithm>

#include "Duvela/Pairing/PairingFlow.h"
#include "DuvelaCommon/LogText.h"
#include "DuvelaMacCore/Trust/DeviceNicknames.h"

namespace duvela {

// Copies the model's pairing lists into a book that callers change and hand back to
// storePairingState, so nothing in the model moves until then. Of the pending grants just the ids
// are taken, since the book has no place for a PendingGrant. Without a model the book comes back
// empty.
PairingBook PairingFlow::pairingState() const {
    PairingBook book;
    auto m = model();
    if (!m) return book;
    book.devices = m->state().devices;
    book.pendingReplacements = m->state().pendingReplacements;
    for (const auto& [id, grant] : m->state().pendingGrants) book.pendingGrants.insert(id);
    return book;
}

// Writes a changed book back to the model. For pending grants it can only erase: ids the book no
// longer holds are dropped, and an id the model lacks is not added. If the model holds grants A
// and B and the book holds B and C, just B remains. That is why grantPairing puts its own
// PendingGrant into the model.
void PairingFlow::storePairingState(const PairingBook& book) {
    auto m = model();
    if (!m) return;
    m->set(&ModelState::devices, book.devices);
    m->set(&ModelState::pendingReplacements, book.pendingReplacements);
    auto grants = m->state().pendingGrants;
    std::erase_if(grants,
                  [&](const auto& entry) { return !book.pendingGrants.contains(entry.first); });
    m->set(&ModelState::pendingGrants, std::move(grants));
}

// Carries out in the keychain, the settings and the engine what a book change asked for. Call it
// after storePairingState, because savePairedDevices and pruneNicknames read the device list from
// the model, not from the effects. The result is false only when the list had to be saved and
// could not be. Keychain failures are logged and do not alter it, and a demo returns true with
// nothing touched.
bool PairingFlow::applyPairingEffects(const PairingBook::Effects& effects) {
    auto m = model();
    auto keychain = pairingKeychain();
    if (!m || m->isDemo()) return true;
    if (keychain) {
        for (const auto& id : effects.deleteKeys) {
            // A status of 0 is success. Any other is logged and the loop goes on, so one stubborn
            // item does not keep the remaining ids from being deleted.
            if (const auto status =
                    keychain->remove(std::string(PairingRegistry::secretPrefix) + id);
                status != 0)
                log("keychain_delete_failed",
                    {{"account", "device"}, {"status", std::to_string(status)}});
            (void)keychain->remove(std::string(PairingRegistry::viewOnlyPrefix) + id);
        }
    }
    // A std::map iterates in ascending id order already.
    for (const auto& [id, on] : effects.viewOnlyMarks) {
        // The mark of such an id was deleted in the loop above. Writing it now would leave a
        // view-only item behind for a device that is gone.
        if (std::find(effects.deleteKeys.begin(), effects.deleteKeys.end(), id) !=
            effects.deleteKeys.end())
            continue;
        writeViewOnlyMark(id, on);
    }
    for (const auto& id : effects.forget) m->deviceSecrets().drop(id);
    rememberRemovedDevices(effects.remember);
    bool stored = true;
    if (effects.save) {
        stored = savePairedDevices();
        pruneNicknames();
    }
    // Runs last, once the secrets in forget are dropped and the list is written, so the engine
    // cuts off a device that the rest of the state has already let go.
    for (const auto& id : effects.disconnect) disconnectRemovedDevice(id);
    return stored;
}

// The mark is the presence of the item, not its content: on saves a single byte under the device's
// view-only account, off removes the account.
void PairingFlow::writeViewOnlyMark(const std::string& id, bool on) {
    auto keychain = pairingKeychain();
    if (demo() || !keychain) return;
    const std::string account = std::string(PairingRegistry::viewOnlyPrefix) + id;
    if (on) {
        if (auto saved = keychain->save(Bytes{0x01}, account); !saved)
            log("pairing_view_only_mark_failed", {{"error", saved.error().description()}});
    } else if (const auto status = keychain->remove(account); status != 0) {
        log("keychain_delete_failed",
            {{"account", "view_only"}, {"status", std::to_string(status)}});
    }
}

void PairingFlow::rememberRemovedDevices(const std::vector<std::string>& ids) {
    auto m = model();
    if (!m || m->isDemo() || ids.empty()) return;
    auto stored = settings().strings(PairingRegistry::removedKey);
    std::set<std::string> protectedIDs;
    // The keychain is listed only when the combined list could pass the limit and entries may have
    // to go. An id that is in both lists counts twice here, which at worst costs a listing that
    // was not needed.
    if (stored.size() + ids.size() > static_cast<std::size_t>(PairingBook::removedLimit)) {
        if (auto keychain = pairingKeychain()) {
            if (auto accounts = keychain->accounts()) {
                // Collects the ids that still have a secret in the keychain, by cutting the prefix
                // off the account name, and gives them to removedList as protected. If the
                // accounts cannot be listed the set stays empty and the removed list is written
                // all the same.
                for (const auto& account : *accounts)
                    if (account.starts_with(PairingRegistry::secretPrefix))
                        protectedIDs.insert(account.substr(PairingRegistry::secretPrefix.size()));
            }
        }
    }
    settings().setStrings(
        PairingRegistry::removedKey,
        PairingBook::removedList(stored, ids, PairingBook::removedLimit, protectedIDs));
    for (const auto& id : ids) m->deviceSecrets().forget(id);
}

// Encodes the model's devices and stores them under the list key. Failure in either step returns
// false and leaves deviceListLoad as it was; grantPairing relies on that false to take a new phone
// back.
bool PairingFlow::savePairedDevices() {
    auto m = model();
    if (!m || m->isDemo()) return true;
    auto s = settings();
    // The copy is skipped when a value already sits under unreadableListKey, so an earlier backup
    // is not overwritten by a later list.
    if (m->state().deviceListLoad.kind == PairingRegistry::ListLoad::Kind::unreadable &&
        s.store() && !s.store()->value(unreadableListKey)) {
        // The first rewrite keeps what could not be read, so nothing a later version could read
        // is lost.
        if (auto old = s.store()->value(PairingRegistry::listKey)) {
            (void)s.store()->set(unreadableListKey, *old);
            log("pairing_list_backed_up");
        }
    }
    auto encoded = PairingRegistry::encodeList(m->state().devices);
    if (!encoded) {
        log("pairing_list_store_failed", {{"error", LogText::clip(encoded.error(), 128)}});
        return false;
    }
    if (auto stored = s.setData(PairingRegistry::listKey, std::move(*encoded)); !stored) {
        log("pairing_list_store_failed",
            {{"error", LogText::clip(stored.error().description(), 128)}});
        return false;
    }
    // From here the stored list matches the model, and the load no longer counts as unreadable, so
    // the next save skips the backup step.
    m->set(&ModelState::deviceListLoad, PairingRegistry::ListLoad::loaded(m->state().devices));
    return true;
}

// Drops the nicknames of devices that are no longer listed. It must run after the model's device
// list has been updated, as that list decides what is kept.
void PairingFlow::pruneNicknames() {
    auto m = model();
    if (!m) return;
    std::set<std::string> ids;
    for (const auto& device : m->state().devices) ids.insert(device.id);
    auto kept = DeviceNicknames::keepingOnly(m->state().deviceNicknames, ids);
    if (!kept) return;
    // A nullopt value tells storeNicknames that the id has no nickname any more. Passing just
    // these ids leaves the other stored names out of the write.
    std::map<std::string, std::optional<std::string>> dropped;
    for (const auto& [id, nickname] : m->state().deviceNicknames)
        if (!kept->contains(id)) dropped.emplace(id, std::nullopt);
    m->set(&ModelState::deviceNicknames, *kept);
    if (!m->isDemo() && settings().store()) storeNicknames(dropped);
}

// The settings store is dereferenced without a test, so callers check settings().store() first, as
// pruneNicknames, setNickname and moveNickname do.
void PairingFlow::storeNicknames(const std::map<std::string, std::optional<std::string>>& changes) {
    if (auto stored = DeviceNicknames::store(changes, *settings().store()); !stored)
        log("pairing_nickname_store_failed",
            {{"error", LogText::clip(stored.error().description(), 128)}});
}

void PairingFlow::disconnectRemovedDevice(const std::string& id) {
    auto m = model();
    if (!m) return;
    if (m->engine()) m->engine()->disconnectDevice(id);
    // After a stream the phase can linger on the phone that was last streaming. If that is the
    // phone being removed, the engine is told to end the linger too.
    if (m->state().phase.is(PhaseKind::lingering) && m->state().lastStreamedDeviceID == id) {
        log("pairing_removed_lingering_cleared", {{"device", id}});
        if (!m->isDemo() && m->engine()) m->engine()->perform(EngineCommand::endLinger);
    }
    if (const auto& notice = m->state().newDeviceNotice;
        notice && std::find(notice->ids.begin(), notice->ids.end(), id) != notice->ids.end())
        m->set(&ModelState::newDeviceNotice, notice->removing(id));
}

PairingRegistry::ListLoad PairingFlow::loadPairedDevices() const {
    auto store = settings().store();
    return PairingRegistry::decodeList(store ? store->value(PairingRegistry::listKey)
                                             : std::nullopt);
}

// The usual pattern for a book change: copy the state, change the copy, store it, then apply the
// effects. A demo stops after the model, so its list changes on screen while keychain and settings
// stay as they are.
void PairingFlow::removeDevice(const std::string& id) {
    auto m = model();
    if (!m) return;
    auto book = pairingState();
    const auto effects = book.remove(id);
    storePairingState(book);
    if (m->isDemo()) return;
    applyPairingEffects(effects);
    log("pairing_device_removed",
        {{"device", id}, {"count", static_cast<std::int64_t>(m->state().devices.size())}});
}

void PairingFlow::removeAllDevices() {
    auto m = model();
    if (!m) return;
    // Stays nullopt when there is no keychain or it cannot be listed, which removeAll can tell
    // apart from a keychain that was listed and is empty.
    std::optional<std::vector<std::string>> accounts;
    if (auto keychain = pairingKeychain()) {
        if (auto listed = keychain->accounts()) accounts = std::move(*listed);
    }
    auto book = pairingState();
    auto effects = book.removeAll(accounts);
    storePairingState(book);
    // With this list cleared, applyPairingEffects makes no disconnectRemovedDevice call per phone.
    // The new device notice, which that call would have trimmed id by id, is cleared as a whole at
    // the end.
    effects.disconnect.clear();
    applyPairingEffects(effects);
    m->deviceSecrets().replaceAll({}, {}, removedIDs());
    m->set(&ModelState::newDeviceNotice, std::optional<NewDeviceNotice>{});
}

// MARK: names and marks

std::optional<std::string> PairingFlow::nickname(const std::optional<std::string>& id) const {
    auto m = model();
    if (!m || !id) return std::nullopt;
    const auto& nicknames = m->state().deviceNicknames;
    if (auto found = nicknames.find(*id); found != nicknames.end()) return found->second;
    return std::nullopt;
}

std::string PairingFlow::displayName(const PairedDevice& device) const {
    return nickname(device.id).value_or(device.name);
}

// Shows both names when they differ: nickname "Work" on a phone named "iPhone" gives
// "Work（iPhone）". With no nickname, or one equal to the name, the name stands alone.
std::string PairingFlow::deviceLabel(const std::optional<std::string>& id,
                                     const std::string& name) const {
    const auto given = nickname(id);
    if (!given || *given == name) return name;
    return *given + "（" + name + "）";
}

void PairingFlow::setNickname(const std::string& id, const std::string& nicknameText) {
    auto m = model();
    if (!m) return;
    std::set<std::string> ids;
    for (const auto& device : m->state().devices) ids.insert(device.id);
    // An empty result means there is nothing to change, and the method ends before the model, the
    // store or the log is touched.
    auto changed = DeviceNicknames::setting(m->state().deviceNicknames, id, nicknameText, ids);
    if (!changed) return;
    m->set(&ModelState::deviceNicknames, *changed);
    if (m->isDemo()) return;
    if (settings().store()) {
        // If the id is missing from the changed map the nickname was cleared, and nullopt is
        // passed on so that the stored entry goes as well.
        const auto given = changed->find(id);
        storeNicknames(
            {{id, given != changed->end() ? std::optional(given->second) : std::nullopt}});
    }
    log("pairing_device_nickname", {{"device", id}, {"set", changed->contains(id)}});
}

void PairingFlow::setViewOnly(const std::string& id, bool on) {
    auto book = pairingState();
    const auto effects = book.setViewOnly(id, on);
    storePairingState(book);
    // The effects' save flag decides whether the change goes any further: without it neither the
    // keychain nor the log hears of the call.
    if (!effects.save) return;
    applyPairingEffects(effects);
    if (!demo()) log("pairing_device_view_only", {{"device", id}, {"on", on}});
}

}  // namespace duvela
