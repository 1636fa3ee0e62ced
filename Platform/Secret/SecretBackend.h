// The store of small secrets under the keychain store: generic items named by a (service,
// account) pair, each with a secret and an accessibility class. The operations answer with the
// keychain's status numbers so that the store above keeps one error vocabulary on every platform:
// 0 for success, `SecretStatus::itemNotFound` only when the item is truly absent, and a failure
// status when the store cannot tell (a locked or unreachable keyring is never "no item").
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela::platform {

namespace SecretStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t notAvailable = -25291;  // no secret service reachable
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t interactionNotAllowed = -25308;  // the keyring is locked
inline constexpr std::int32_t internalComponent = -2070;       // any other failure
}  // namespace SecretStatus

struct SecretItemAttributes {
    std::optional<std::string> account;
    std::string accessibility;
};

class SecretBackend {
  public:
    virtual ~SecretBackend() = default;

    // The secret of the item, itemNotFound when there is none.
    virtual std::expected<Bytes, std::int32_t> copyData(const std::string& service,
                                                        const std::string& account) = 0;
    // The attributes of every item of the service (an empty list when there is none).
    virtual std::expected<std::vector<SecretItemAttributes>, std::int32_t> copyAttributes(
        const std::string& service) = 0;
    // Replaces the secret of an existing item, and its class when one is given; itemNotFound when
    // there is no such item.
    virtual std::int32_t update(const std::string& service, const std::string& account,
                                const Bytes& data,
                                const std::optional<std::string>& accessibility) = 0;
    // Adds a new item; duplicateItem when it exists already.
    virtual std::int32_t add(const std::string& service, const std::string& account,
                             const Bytes& data, const std::string& accessibility) = 0;
    // Deletes the item; itemNotFound when there is none.
    virtual std::int32_t remove(const std::string& service, const std::string& account) = 0;
    // Every item of the service with its secret, by account (an empty map when there is none);
    // any locked item fails the whole. By default one read per item.
    virtual std::expected<std::map<std::string, Bytes>, std::int32_t> copyAll(
        const std::string& service);
};

// The user's Secret Service (the login keyring) on the session bus.
std::shared_ptr<SecretBackend> makeSystemSecretBackend();

}  // namespace duvela::platform
