/*
 * Settles which phones stay paired at launch by comparing the decoded list with one read of the
 * keychain. decodeList's result goes into loadSecrets, which reads the store and hands both to
 * reconcileSecrets. With a lost list or a pending reconcile that turns unlisted secrets back into
 * phones, otherwise it deletes them. SecretsLoad tells the caller what is left to save or write.
 * storedFormat and migrate stand apart and deal with the shared key.
 */
#include "DuvelaMacCore/Trust/PairingRegistry.h"

#include <algorithm>

namespace duvela::PairingRegistry {

namespace {

// The keychain's "item not found".
constexpr std::int32_t itemNotFound = -25300;

}  // namespace

ListLoad decodeList(const std::optional<platform::SettingValue>& stored) {
    if (!stored) return ListLoad::missing();
    const Bytes* data = stored->asData();
    if (data == nullptr) return ListLoad::unreadable();
    const std::string text(data->begin(), data->end());
    auto value = json::parse(text);
    // An empty array passes as a loaded list with no phones, so without a pending reconcile every
    // "device:" item in the keychain then counts as an orphan.
    if (!value || !value->is_array()) return ListLoad::unreadable();
    std::vector<PairedDevice> devices;
    devices.reserve(value->size());
    try {
        for (const auto& element : *value) devices.push_back(PairedDevice::decodeJSON(element));
    } catch (const json::JSONDecodingFailure&) {
        // One bad element gives up the whole list. A shortened list marked as loaded would make
        // reconcileSecrets delete the secrets of the phones left out.
        return ListLoad::unreadable();
    }
    return ListLoad::loaded(std::move(devices));
}

std::expected<Bytes, std::string> encodeList(const std::vector<PairedDevice>& devices) {
    json::Value array = json::Value::array();
    try {
        for (const auto& device : devices) array.push_back(device.encodeJSON());
    } catch (const json::JSONEncodingFailure& failure) {
        return std::unexpected(failure.what());
    }
    const std::string text = json::writeCompact(array);
    return Bytes(text.begin(), text.end());
}

SecretsLoad loadSecrets(const ListLoad& list, const std::set<std::string>& removed,
                        const PairingSecretStore& store, bool reconcilePending, ReferenceDate now) {
    return reconcileSecrets(list, removed, store.loadAll(), store, reconcilePending, now);
}

SecretsLoad reconcileSecrets(const ListLoad& list, const std::set<std::string>& removed,
                             const WholeRead& items, const PairingSecretStore& store,
                             bool reconcilePending, ReferenceDate now) {
    SecretsLoad result;
    const std::vector<PairedDevice>& listed = list.devices;
    const bool listLost = list.kind != ListLoad::Kind::loaded;
    const bool reconcile = reconcilePending || listLost;

    if (!items) {
        // A locked keychain keeps every phone.
        result.readErrors = static_cast<std::int64_t>(listed.size());
        result.devices = listed;
        // A reconcile that is due is handed on, so that a later run with a readable keychain
        // restores phones instead of deleting their secrets.
        result.reconcilePending = reconcile;
        return result;
    }
    std::set<std::string> listedIDs;
    for (const auto& device : listed) {
        listedIDs.insert(device.id);
        auto found = items->find(std::string(secretPrefix) + device.id);
        // A secret of another length, such as 31 bytes, counts as missing and its phone leaves the
        // list. Its id is already in listedIDs, so the item itself is not taken for an orphan.
        if (found != items->end() && found->second.size() == secretLength)
            result.secrets[device.id] = found->second;
        else
            result.missing.push_back(device.id);
    }
    const std::set<std::string> missing(result.missing.begin(), result.missing.end());
    std::vector<PairedDevice> kept;
    for (const auto& device : listed)
        if (!missing.contains(device.id)) kept.push_back(device);

    std::vector<std::string> orphans;
    std::set<std::string> marks;
    for (const auto& [account, bytes] : *items) {
        if (account.starts_with(secretPrefix)) {
            if (!listedIDs.contains(account.substr(secretPrefix.size())))
                orphans.push_back(account);
        } else if (account.starts_with(viewOnlyPrefix)) {
            marks.insert(account.substr(viewOnlyPrefix.size()));
        }
    }

    if (reconcile) {
        std::sort(orphans.begin(), orphans.end());
        for (const auto& account : orphans) {
            const std::string id = account.substr(secretPrefix.size());
            // An id in `removed` is not brought back even though its secret is still there; this
            // path deletes nothing.
            if (id.empty() || removed.contains(id)) continue;
            const Bytes& secret = items->at(account);
            if (secret.size() != secretLength) continue;
            result.secrets[id] = secret;
            PairedDevice device(id, std::string(restoredName), std::nullopt, now);
            // The new entry is built from the keychain alone, so the mark is what carries
            // view-only over.
            if (marks.contains(id)) device.viewOnly = true;
            kept.push_back(std::move(device));
            result.restored.push_back(id);
        }
        std::sort(result.restored.begin(), result.restored.end());
        result.devices = std::move(kept);
        // listLost alone asks for a save, even of an empty list, so that the next launch can find
        // a loaded one.
        result.needsSave = !result.missing.empty() || !result.restored.empty() || listLost;
        result.reconcilePending = false;
        return result;
    }

    for (const auto& account : orphans) {
        const std::int32_t status = store.remove(account);
        // Gone since the read (a removal made meanwhile deleted it): nothing is left to delete.
        if (status == 0 || status == itemNotFound)
            ++result.orphansRemoved;
        else
            result.deleteFailures.push_back({account, status});
    }
    // Here the list wins over the marks. With A listed as view-only, B listed without it and marks
    // for B and C, the marks of B and C are deleted and A goes to marksToWrite.
    std::set<std::string> flagged;
    for (const auto& device : kept)
        if (device.isViewOnly()) flagged.insert(device.id);
    for (const auto& id : marks) {  // a std::set: ascending
        if (flagged.contains(id)) continue;
        const std::string account = std::string(viewOnlyPrefix) + id;
        if (const std::int32_t status = store.remove(account); status != 0)
            result.deleteFailures.push_back({account, status});
    }
    for (const auto& id : flagged)
        if (!marks.contains(id)) result.marksToWrite.push_back(id);
    result.devices = std::move(kept);
    result.needsSave = !result.missing.empty();
    result.reconcilePending = false;
    return result;
}

std::optional<std::int64_t> storedFormat(const std::optional<platform::SettingValue>& stored) {
    if (!stored) return 0;
    if (const std::int64_t* format = stored->asInteger()) return *format;
    return std::nullopt;
}

// Replaces the key only if there is one: makeKey is called after a load that found a key. A failed
// load or save gives deferred, so the caller can tell it from a finished migration and try again.
MigrationOutcome migrate(std::int64_t format, const PairingSecretStore& store,
                         const std::string& account, const std::function<Bytes()>& makeKey) {
    if (format > 1) return MigrationOutcome::notNeeded();
    auto read = store.load(account);
    if (!read) return MigrationOutcome::deferred("read: " + read.error().description());
    if (!*read) return MigrationOutcome::migrated(false);
    if (auto saved = store.save(makeKey(), account); !saved)
        return MigrationOutcome::deferred("rotate: " + saved.error().description());
    return MigrationOutcome::migrated(true);
}

}  // namespace duvela::PairingRegistry
