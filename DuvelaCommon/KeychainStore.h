// Small secrets (the pairing key, each phone's link secret, the view-only marks) as items of the
// user's secret store: one store per service, one item per account. A plain value without cache:
// every operation goes to the backend. A missing item is never an error; every other failure,
// a locked keyring included, is a `StoreError` carrying the status.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "DuvelaCommon/PairingSecretStore.h"
#include "Platform/Secret/SecretBackend.h"

namespace duvela {

class KeychainStore final : public PairingSecretStore {
  public:
    enum class Accessibility { afterFirstUnlock, afterFirstUnlockThisDeviceOnly };
    using StoreError = SecretStoreError;

    // The application's service: its identifier followed by this suffix.
    static constexpr std::string_view pairingServiceSuffix = ".duvela.mac.pairing";

    // The user's system secret store.
    KeychainStore(std::string service, Accessibility accessibility);
    KeychainStore(std::string service, Accessibility accessibility,
                  std::shared_ptr<platform::SecretBackend> backend);

    const std::string& service() const { return service_; }
    Accessibility accessibility() const { return accessibility_; }

    std::expected<std::optional<Bytes>, StoreError> load(const std::string& account) const override;
    // Updates the item, or adds it with the store's accessibility when it is missing.
    std::expected<void, StoreError> save(const Bytes& data,
                                         const std::string& account) const override;
    std::int32_t remove(const std::string& account) const override;
    std::expected<std::vector<std::string>, StoreError> accounts() const override;
    // Every item of the service, read in one search; a locked item fails the whole.
    std::expected<std::map<std::string, Bytes>, StoreError> loadAll() const override;
    std::optional<Bytes> loadIgnoringErrors(const std::string& account) const;

    static std::string accessibilityValue(Accessibility accessibility);

  private:
    std::string service_;
    Accessibility accessibility_;
    std::shared_ptr<platform::SecretBackend> backend_;
};

}  // namespace duvela
