// The pairing flow plugged into the model. The model is made first (its services are filled
// before it exists) and the flow after it (it holds the model weakly), so the model's pairing
// slots reach the flow through a shared `PairingLink` that `attachPairingFlow` completes.
#pragma once

#include <memory>
#include <optional>

#include "Duvela/Lifecycle/LaunchPairingSteps.h"
#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Pairing/PairingFlow.h"

namespace duvela {

struct PairingLink {
    std::weak_ptr<PairingFlow> flow;
    std::weak_ptr<MacAppModel> model;
    // The keys of the last listener start: the shared pairing key and the link secrets with the
    // spares, so that a phone granted a spare connects without a listener restart. Main queue.
    std::optional<LinkKeyKeeper::ListenSet> keys;
};

// The launch's pairing steps carried out by the flow; nothing once the flow is gone.
class PairingLaunchSteps final : public LaunchPairingSteps {
  public:
    explicit PairingLaunchSteps(std::shared_ptr<PairingLink> link) : link_(std::move(link)) {}
    void macPairingID() override;
    void purgeLegacyLinkKeys() override;
    void migratePairing() override;
    void reconcilePairedDevices() override;
    void restorePendingReplacements() override;

  private:
    std::shared_ptr<PairingLink> link_;
    std::shared_ptr<PairingFlow> flow() const { return link_->flow.lock(); }
};

// The accept start's pairing part, in this order: a deferred migration is finished, a pending
// reconcile runs, then the listener's keys are built. False when no usable key set exists.
bool preparePairingForAcceptStart(PairingFlow& flow, PairingLink& link);

// Fills the model's pairing slots (keychain, link keys, stored list, pairing server, launch
// steps) and wraps `engineOptions` so that every engine gets the flow's keys, the computer's
// pairing id and a verifier that answers from the model's device secrets. Call before
// `MacAppModel::make`.
std::shared_ptr<PairingLink> fillPairingServices(MacAppModel::Services& services,
                                                 std::shared_ptr<PairingSecretStore> keychain);

// Completes the link once the flow exists and sets the model's pairing hooks (engine changes,
// a phone that removed this computer, the pairing's expiry when the screens sleep).
void attachPairingFlow(MacAppModel& model, const std::shared_ptr<PairingFlow>& flow,
                       PairingLink& link);

}  // namespace duvela
