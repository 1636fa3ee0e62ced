// The pure rules on the keys a control listener accepts. Keys are compared only through their
// link identities (`SecureTransport::linkIdentity`), never by their bytes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela::LinkKeyPlan {

// What a listener accepts: the shared pairing key or not, and its link keys' identities (spares
// included).
struct Applied {
    bool shared = false;
    std::set<std::string> identities;
    bool operator==(const Applied&) const = default;
};

// Whether any listed phone still lacks a link key of its own (never for an empty list).
bool sharedNeeded(const std::vector<std::string>& ids, const std::set<std::string>& linkKeyDevices);

Applied applied(bool shared, const std::vector<Bytes>& linkKeys);

// Whether the running listener (none: no listener runs) must restart to accept what is needed:
// the shared flag differs, it accepts a key no longer needed, a phone's own key is missing, or it
// holds no spare while spares exist.
bool needsRestart(const std::optional<Applied>& running, bool neededShared,
                  const std::set<std::string>& neededIdentities,
                  const std::set<std::string>& ownIdentities);

}  // namespace duvela::LinkKeyPlan
