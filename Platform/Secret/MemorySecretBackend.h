// The in-memory secret store of tests: the same answers as the system backend, including the
// failure of a locked keyring (setLocked).
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "Platform/Secret/SecretBackend.h"

namespace duvela::platform {

class MemorySecretBackend : public SecretBackend {
  public:
    std::expected<Bytes, std::int32_t> copyData(const std::string& service,
                                                const std::string& account) override;
    std::expected<std::vector<SecretItemAttributes>, std::int32_t> copyAttributes(
        const std::string& service) override;
    std::int32_t update(const std::string& service, const std::string& account, const Bytes& data,
                        const std::optional<std::string>& accessibility) override;
    std::int32_t add(const std::string& service, const std::string& account, const Bytes& data,
                     const std::string& accessibility) override;
    std::int32_t remove(const std::string& service, const std::string& account) override;

    // The items stay in the map while locked, so unlocking brings them back unchanged.
    void setLocked(bool locked);

  private:
    struct Item {
        Bytes data;
        std::string accessibility;
    };
    // Guards locked_ and items_. It is not recursive, so a method holding it must not call another
    // that takes it. The inherited copyAll holds no lock of its own, so another thread's change
    // can fall between its reads.
    std::mutex mutex_;
    bool locked_ = false;
    // The same account under two services makes two separate items.
    std::map<std::pair<std::string, std::string>, Item> items_;
};

}  // namespace duvela::platform
