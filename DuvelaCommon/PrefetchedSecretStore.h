// A store of pairing secrets whose first whole read was done ahead, where a stop could still
// abandon a keyring that does not answer: the next `loadAll` answers from that read, once, with
// what was saved or removed through this store since written into it (the launch deletes a
// retired item before it reconciles). Every other call goes to the store underneath.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "DuvelaCommon/PairingSecretStore.h"

namespace duvela {

class PrefetchedSecretStore final : public PairingSecretStore {
  public:
    using Items = std::expected<std::map<std::string, Bytes>, SecretStoreError>;

    explicit PrefetchedSecretStore(std::shared_ptr<PairingSecretStore> store)
        : store_(std::move(store)) {}

    // The whole read, kept for the next `loadAll`.
    const Items& prefetch() {
        std::lock_guard lock(mutex_);
        prefetched_ = store_->loadAll();
        return *prefetched_;
    }

    std::expected<std::optional<Bytes>, SecretStoreError> load(
        const std::string& account) const override {
        return store_->load(account);
    }
    std::expected<void, SecretStoreError> save(const Bytes& data,
                                               const std::string& account) const override {
        auto saved = store_->save(data, account);
        std::lock_guard lock(mutex_);
        if (prefetched_ && *prefetched_) {
            if (saved)
                (**prefetched_)[account] = data;
            else
                prefetched_.reset();  // what the item holds now is not known
        }
        return saved;
    }
    std::int32_t remove(const std::string& account) const override {
        const auto status = store_->remove(account);
        std::lock_guard lock(mutex_);
        if (prefetched_ && *prefetched_) {
            if (status == 0)
                (*prefetched_)->erase(account);
            else
                prefetched_.reset();
        }
        return status;
    }
    std::expected<std::vector<std::string>, SecretStoreError> accounts() const override {
        return store_->accounts();
    }
    Items loadAll() const override {
        {
            std::lock_guard lock(mutex_);
            if (prefetched_) return *std::exchange(prefetched_, std::nullopt);
        }
        return store_->loadAll();
    }

  private:
    std::shared_ptr<PairingSecretStore> store_;
    mutable std::mutex mutex_;
    mutable std::optional<Items> prefetched_;
};

}  // namespace duvela
