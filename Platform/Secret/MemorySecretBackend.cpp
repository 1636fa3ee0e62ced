/*
 * Answers each operation from one ordered map keyed by the (service, account) pair. Every method
 * takes the mutex first, and the operations on items check the locked flag before they touch the
 * map, so a locked store answers interactionNotAllowed even for an item that does not exist.
 * Results are copies and stay valid after the mutex is released.
 */
#include "Platform/Secret/MemorySecretBackend.h"

namespace duvela::platform {

std::expected<Bytes, std::int32_t> MemorySecretBackend::copyData(const std::string& service,
                                                                 const std::string& account) {
    std::lock_guard lock(mutex_);
    if (locked_) return std::unexpected(SecretStatus::interactionNotAllowed);
    auto found = items_.find({service, account});
    if (found == items_.end()) return std::unexpected(SecretStatus::itemNotFound);
    return found->second.data;
}

std::expected<std::vector<SecretItemAttributes>, std::int32_t> MemorySecretBackend::copyAttributes(
    const std::string& service) {
    std::lock_guard lock(mutex_);
    if (locked_) return std::unexpected(SecretStatus::interactionNotAllowed);
    std::vector<SecretItemAttributes> result;
    // The map sorts by service first, so the matches come out in account order; an unknown service
    // gives an empty list, not itemNotFound.
    for (const auto& [key, item] : items_)
        if (key.first == service) result.push_back({key.second, item.accessibility});
    return result;
}

std::int32_t MemorySecretBackend::update(const std::string& service, const std::string& account,
                                         const Bytes& data,
                                         const std::optional<std::string>& accessibility) {
    std::lock_guard lock(mutex_);
    if (locked_) return SecretStatus::interactionNotAllowed;
    auto found = items_.find({service, account});
    if (found == items_.end()) return SecretStatus::itemNotFound;
    found->second.data = data;
    // Without a given accessibility the item keeps the class it had.
    if (accessibility) found->second.accessibility = *accessibility;
    return SecretStatus::success;
}

std::int32_t MemorySecretBackend::add(const std::string& service, const std::string& account,
                                      const Bytes& data, const std::string& accessibility) {
    std::lock_guard lock(mutex_);
    if (locked_) return SecretStatus::interactionNotAllowed;
    // try_emplace leaves an existing item as it is, so a second add of the same pair answers
    // duplicateItem and the first secret survives.
    auto [it, inserted] = items_.try_emplace({service, account}, Item{data, accessibility});
    return inserted ? SecretStatus::success : SecretStatus::duplicateItem;
}

std::int32_t MemorySecretBackend::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (locked_) return SecretStatus::interactionNotAllowed;
    return items_.erase({service, account}) ? SecretStatus::success : SecretStatus::itemNotFound;
}

void MemorySecretBackend::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

}  // namespace duvela::platform
