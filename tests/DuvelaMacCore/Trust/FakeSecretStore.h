// A pairing secret store in memory whose reads, listing, deletions and writes can be made to fail
// one account at a time, and which records every call.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DuvelaCommon/PairingSecretStore.h"

namespace duvela::testing {

class FakeSecretStore final : public PairingSecretStore {
  public:
    // The overrides are const like the interface they implement, so they change this map through
    // const_cast; declare the store itself non-const, because modifying a const object is
    // undefined behaviour.
    std::map<std::string, Bytes> items;
    // Checked before the lookup, so a read fails for these accounts whether or not an item exists.
    std::set<std::string> failingReads;
    // Maps an account to the status that remove returns for it; the item then stays in place.
    std::map<std::string, std::int32_t> failingDeletes;
    bool failListing = false;
    bool failWrites = false;
    mutable std::vector<std::string> calls;  // "load:<account>", "save:...", "remove:...", "list"

    std::expected<std::optional<Bytes>, SecretStoreError> load(
        const std::string& account) const override {
        // Recorded before the failure check, as in the other methods, so refused calls appear in
        // the list too.
        calls.push_back("load:" + account);
        if (failingReads.contains(account)) return std::unexpected(SecretStoreError{-25308});
        auto found = items.find(account);
        // An absent account is a successful read holding an empty optional, which callers can tell
        // apart from an error.
        if (found == items.end()) return std::optional<Bytes>();
        return std::optional<Bytes>(found->second);
    }
    std::expected<void, SecretStoreError> save(const Bytes& data,
                                               const std::string& account) const override {
        calls.push_back("save:" + account);
        if (failWrites) return std::unexpected(SecretStoreError{-25308});
        const_cast<FakeSecretStore*>(this)->items[account] = data;
        return {};
    }
    std::int32_t remove(const std::string& account) const override {
        calls.push_back("remove:" + account);
        if (auto failing = failingDeletes.find(account); failing != failingDeletes.end())
            return failing->second;
        // Erasing an account that has no item also returns 0.
        const_cast<FakeSecretStore*>(this)->items.erase(account);
        return 0;
    }
    std::expected<std::vector<std::string>, SecretStoreError> accounts() const override {
        calls.push_back("list");
        if (failListing) return std::unexpected(SecretStoreError{-25308});
        std::vector<std::string> names;
        for (const auto& [account, data] : items) names.push_back(account);
        return names;
    }
};

inline Bytes key32(std::uint8_t fill) {
    return Bytes(32, fill);
}

}  // namespace duvela::testing
