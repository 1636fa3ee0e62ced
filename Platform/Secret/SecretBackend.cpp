/*
 * Builds the default bulk read from the two virtual reads: copyAttributes gives the accounts, then
 * one copyData call fetches each secret, so the result is not a snapshot of a single moment.
 */
#include "Platform/Secret/SecretBackend.h"

namespace duvela::platform {

std::expected<std::map<std::string, Bytes>, std::int32_t> SecretBackend::copyAll(
    const std::string& service) {
    auto items = copyAttributes(service);
    if (!items) return std::unexpected(items.error());
    std::map<std::string, Bytes> all;
    for (const auto& item : *items) {
        if (!item.account) continue;
        auto data = copyData(service, *item.account);
        if (!data && data.error() == SecretStatus::itemNotFound) continue;  // deleted meanwhile
        // One failed read drops what was gathered, so a partial map is not taken for the whole.
        if (!data) return std::unexpected(data.error());
        all.insert_or_assign(*item.account, std::move(*data));
    }
    return all;
}

}  // namespace duvela::platform
