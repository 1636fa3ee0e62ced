// The paired phones' 32-byte link secrets in memory. The stream server asks for a phone's secret
// each time it connects (on its own queue) and the link-key rules ask on the main thread. Filled
// at launch, updated by the pairing flow; a secret that is not cached is reloaded from the
// keychain only for a phone known to have one. A phone removed during the run is never answered
// again, whatever the keychain still holds.
//
// One lock guards the state, held only for map and set work and never while reloading, so a slow
// keychain read blocks nobody; after a reload the state is read again, so a removal, drop or
// store made meanwhile wins over the reloaded value. Shared by its users.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "DuvelaBase/Bytes.h"
#include "Platform/Runtime/Locked.h"

namespace duvela {

class DeviceSecretCache {
  public:
    static constexpr std::size_t secretLength = 32;

    struct State {
        std::map<std::string, Bytes> secrets;
        // Phones known to have a stored secret; only these are reloaded.
        std::set<std::string> listed;
        // Phones removed during this run: never answered, never reloaded.
        std::set<std::string> removed;
    };

    // `reload` reads a phone's secret from the keychain (none on failure or when empty).
    explicit DeviceSecretCache(std::function<std::optional<Bytes>(const std::string&)> reload)
        : reload_(std::move(reload)) {}

    // Sets (or, without a secret, clears) the cached secret; a given secret lists the phone.
    void store(const std::string& id, const std::optional<Bytes>& secret);
    void replaceAll(std::map<std::string, Bytes> secrets, std::set<std::string> listed,
                    std::set<std::string> removed);
    // What a whole read found, applied over what the run changed meanwhile: the phones listed
    // become `listed` (less those removed this run or in `removed`), a cached secret stays (a
    // pairing or a reload made meanwhile is newer than the read) and the others come from
    // `secrets`; a secret of a phone no longer listed goes.
    void merge(const std::map<std::string, Bytes>& secrets, std::set<std::string> listed,
               const std::set<std::string>& removed);
    // Forgets the secret and stops reloading it.
    void drop(const std::string& id);
    // As drop, and the phone counts as removed for the rest of the run.
    void forget(const std::string& id);
    // The phone's secret, reloaded when it is listed and not cached.
    std::optional<Bytes> secret(const std::string& id);
    // The cached value alone.
    std::optional<Bytes> cached(const std::string& id) const;

  private:
    Locked<State> state_;
    const std::function<std::optional<Bytes>(const std::string&)> reload_;
};

}  // namespace duvela
