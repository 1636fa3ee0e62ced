/*
 * Counts each change before looking at `failure`, so refused changes count too; a refused one
 * leaves `current` as it was.
 */
#include "Platform/LoginItem/MemoryLoginItem.h"

namespace duvela::platform {

std::expected<void, LoginItemError> MemoryLoginItem::enable() {
    ++changes;
    if (failure) return std::unexpected(*failure);
    current = LoginItemStatus::enabled;
    return {};
}

std::expected<void, LoginItemError> MemoryLoginItem::disable() {
    ++changes;
    if (failure) return std::unexpected(*failure);
    current = LoginItemStatus::notRegistered;
    return {};
}

}  // namespace duvela::platform
