/*
 * Maps a secret-store interface onto a backend that works with service, account and status codes.
 * The not-found status is absorbed here: it becomes an empty result when reading, an add when
 * saving, and success when removing. Other failure statuses travel on inside the error value,
 * except in the one load that deliberately drops them. The base class's bulk load, built from
 * listing and single loads, is defined here too.
 */
#include "DuvelaCommon/KeychainStore.h"

#include <fmt/format.h>

namespace duvela {

using platform::SecretStatus::itemNotFound;
using platform::SecretStatus::success;

// The message is user-facing Japanese text with the numeric status inserted.
std::string SecretStoreError::description() const {
    return fmt::format("キーリングの操作に失敗（{}）", status);
}

KeychainStore::KeychainStore(std::string service, Accessibility accessibility)
    : KeychainStore(std::move(service), accessibility, platform::makeSystemSecretBackend()) {}

KeychainStore::KeychainStore(std::string service, Accessibility accessibility,
                             std::shared_ptr<platform::SecretBackend> backend)
    : service_(std::move(service)), accessibility_(accessibility), backend_(std::move(backend)) {}

std::string KeychainStore::accessibilityValue(Accessibility accessibility) {
    switch (accessibility) {
        case Accessibility::afterFirstUnlock:
            return "afterFirstUnlock";
        case Accessibility::afterFirstUnlockThisDeviceOnly:
            return "afterFirstUnlockThisDeviceOnly";
    }
    // Reached only by a value outside the enumerators; it gets the less restrictive name.
    return "afterFirstUnlock";
}

std::expected<void, KeychainStore::StoreError> KeychainStore::save(
    const Bytes& data, const std::string& account) const {
    // With afterFirstUnlock the class is left alone, so an existing item keeps the one it has.
    std::optional<std::string> changedClass;
    if (accessibility_ == Accessibility::afterFirstUnlockThisDeviceOnly)
        changedClass = accessibilityValue(accessibility_);
    // Update comes first and add follows only for a missing item, so an existing one is
    // overwritten in place and is never absent in between.
    const std::int32_t status = backend_->update(service_, account, data, changedClass);
    if (status == success) return {};
    if (status != itemNotFound) return std::unexpected(StoreError{status});
    // A new item has no class to keep, so here the class is passed for both settings.
    const std::int32_t added =
        backend_->add(service_, account, data, accessibilityValue(accessibility_));
    if (added != success) return std::unexpected(StoreError{added});
    return {};
}

std::expected<std::optional<Bytes>, KeychainStore::StoreError> KeychainStore::load(
    const std::string& account) const {
    auto data = backend_->copyData(service_, account);
    if (data) return std::optional<Bytes>(std::move(*data));
    // A missing item is a successful load holding an empty optional; callers must check both
    // layers before using the bytes.
    if (data.error() == itemNotFound) return std::optional<Bytes>();
    return std::unexpected(StoreError{data.error()});
}

// Folds a failed load and a missing item into the same empty result, so use it only where that
// difference does not matter.
std::optional<Bytes> KeychainStore::loadIgnoringErrors(const std::string& account) const {
    auto result = load(account);
    return result ? *result : std::nullopt;
}

std::int32_t KeychainStore::remove(const std::string& account) const {
    const std::int32_t status = backend_->remove(service_, account);
    // Removing an account that is not there counts as success, so the call can be repeated.
    return status == itemNotFound ? success : status;
}

std::expected<std::vector<std::string>, KeychainStore::StoreError> KeychainStore::accounts() const {
    auto items = backend_->copyAttributes(service_);
    if (!items) {
        if (items.error() == itemNotFound) return std::vector<std::string>{};
        return std::unexpected(StoreError{items.error()});
    }
    std::vector<std::string> names;
    // Items without an account name are left out, since they could not be loaded by account.
    for (const auto& item : *items)
        if (item.account) names.push_back(*item.account);
    return names;
}

// Replaces the base class's load per account with a single backend search, so one failure status
// covers the whole result.
std::expected<std::map<std::string, Bytes>, KeychainStore::StoreError> KeychainStore::loadAll()
    const {
    auto items = backend_->copyAll(service_);
    if (!items) {
        if (items.error() == itemNotFound) return std::map<std::string, Bytes>{};
        return std::unexpected(StoreError{items.error()});
    }
    return std::move(*items);
}

std::expected<std::map<std::string, Bytes>, SecretStoreError> PairingSecretStore::loadAll() const {
    auto names = accounts();
    if (!names) return std::unexpected(names.error());
    std::map<std::string, Bytes> all;
    for (const auto& account : *names) {
        auto data = load(account);
        // The first failing account ends the whole load; what was gathered before it is discarded.
        if (!data) return std::unexpected(data.error());
        // An item removed between the listing and this load comes back empty and is left out
        // without an error.
        if (*data) all.insert_or_assign(account, std::move(**data));
    }
    return all;
}

}  // namespace duvela
