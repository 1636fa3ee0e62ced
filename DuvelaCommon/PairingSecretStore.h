// The engine's view of the store of pairing secrets: the engine holds the store only through this
// interface, so tests give it an in-memory store. `KeychainStore` is the application's one.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela {

// A failed keychain call, with its status number unchanged.
struct SecretStoreError {
    std::int32_t status = 0;
    // "キーリングの操作に失敗（<status>）"
    std::string description() const;
    bool operator==(const SecretStoreError&) const = default;
};

class PairingSecretStore {
  public:
    virtual ~PairingSecretStore() = default;
    // The item's bytes, none when there is no item; a locked keyring is a failure, not "none".
    virtual std::expected<std::optional<Bytes>, SecretStoreError> load(
        const std::string& account) const = 0;
    virtual std::expected<void, SecretStoreError> save(const Bytes& data,
                                                       const std::string& account) const = 0;
    // The status of the deletion: 0 also when there was no item.
    virtual std::int32_t remove(const std::string& account) const = 0;
    virtual std::expected<std::vector<std::string>, SecretStoreError> accounts() const = 0;
    // Every item with its bytes; one failed read fails the whole. A store that can answer in one
    // search does: a long list of phones then costs one round trip, not one per phone.
    virtual std::expected<std::map<std::string, Bytes>, SecretStoreError> loadAll() const;
};

}  // namespace duvela
