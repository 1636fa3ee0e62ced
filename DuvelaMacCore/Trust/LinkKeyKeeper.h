// Keeps the pool of spare link keys and decides which keys the stream server's control listener
// accepts, when the shared pairing key is retired, which key a phone being paired receives and
// whether a running listener must restart. A spare is a key the running listener may already
// accept before any phone holds it, so a freshly paired phone connects without a restart.
//
// A plain value used on the main thread by the pairing flow; everything durable lives behind the
// owner's `Store` closures, which it calls synchronously. The spares live in memory only.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaMacCore/Trust/LinkKeyPlan.h"

namespace duvela {

class LinkKeyKeeper {
  public:
    static constexpr std::size_t keyLength = 32;
    static constexpr std::size_t poolSize = 2;
    static constexpr int refillAttempts = 7;

    struct Store {
        // The shared pairing key (the keychain item "pairing-key").
        std::function<std::optional<Bytes>()> sharedKey;
        // Replaces the shared pairing key with a fresh random one; true on success.
        std::function<bool()> rotateSharedKey;
        // A paired phone's link secret (the device-secret cache).
        std::function<std::optional<Bytes>(const std::string&)> deviceSecret;
        // The phones known to hold a link key of their own.
        std::function<std::set<std::string>()> linkKeyDevices;
        std::function<bool()> sharedRetired;
        std::function<void(bool)> setSharedRetired;
        // A fresh random key.
        std::function<Bytes()> newKey;
    };

    struct ListenSet {
        std::optional<Bytes> shared;
        // The listed phones' link secrets in the order of the ids, then the spares.
        std::vector<Bytes> links;
        LinkKeyPlan::Applied applied;
        bool retiredShared = false;
        bool retireFailed = false;
    };

    struct Grant {
        // inListener: the running listener accepts the key already.
        enum class Kind { inListener, notInListener };
        Kind kind = Kind::notInListener;
        Bytes key;
        bool operator==(const Grant&) const = default;
    };

    explicit LinkKeyKeeper(Store store) : store_(std::move(store)) {}

    // None when there is no key to accept, or the shared key is needed and cannot be read.
    std::optional<ListenSet> listenSet(const std::vector<std::string>& ids);
    // What is needed now, and the identities of the phones' own keys alone.
    std::pair<LinkKeyPlan::Applied, std::set<std::string>> applied(
        const std::vector<std::string>& ids);
    // Takes a spare for a phone being paired, preferring one the running listener accepts.
    std::optional<Grant> grant(const std::optional<LinkKeyPlan::Applied>& running,
                               const std::vector<std::string>& ids);
    bool listenerReadyForGrant(bool linkKeyGrant,
                               const std::optional<LinkKeyPlan::Applied>& running) const;
    bool needsRestart(const std::optional<LinkKeyPlan::Applied>& running,
                      const std::vector<std::string>& ids, bool idle, bool pairingScreenOpen,
                      bool afterGrant);
    bool hasLiveSpare(const std::optional<std::set<std::string>>& runningIdentities) const;
    // A granted key that never reached its phone goes back to the front of the pool.
    void returnSpare(const Bytes& key);
    void discardSpares() { spares_.clear(); }

    const std::vector<Bytes>& spares() const { return spares_; }

  private:
    // The listed phones' secrets, and their identities.
    std::pair<std::vector<Bytes>, std::set<std::string>> ownKeys(
        const std::vector<std::string>& ids) const;
    void refill(const std::set<std::string>& ownIdentities);
    bool anySpareIn(const std::set<std::string>& identities) const;

    Store store_;
    std::vector<Bytes> spares_;  // oldest first
};

}  // namespace duvela
