/*
 * Keeps settings in a map guarded by one mutex. A change first has to pass the shared `storable`
 * check, then alters the map, and only after that asks `written` whether to report failure, so a
 * refused write still leaves the new value readable.
 */
#include "Platform/Settings/MemorySettingsStore.h"

#include <cerrno>

namespace duvela::platform {

std::optional<SettingValue> MemorySettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::expected<void, SettingsError> MemorySettingsStore::set(std::string_view key,
                                                            SettingValue value) {
    if (!storable(key, value)) return std::unexpected(SettingsError{EINVAL, "memory"});
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
    return written();
}

std::expected<void, SettingsError> MemorySettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    // An absent key returns success without asking `written`, so this succeeds even while
    // `failing_` is set.
    if (found == values_.end()) return {};
    values_.erase(found);
    return written();
}

void MemorySettingsStore::setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

SettingValue::Dictionary MemorySettingsStore::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// Runs with `mutex_` already held by the caller; the mutex is not recursive, so taking it again
// here would deadlock.
std::expected<void, SettingsError> MemorySettingsStore::written() const {
    if (failing_) return std::unexpected(SettingsError{ENOSPC, "memory"});
    return {};
}

}  // namespace duvela::platform
