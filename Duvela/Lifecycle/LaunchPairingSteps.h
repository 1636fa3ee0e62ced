// The pairing flow's part of the launch, called by the launch sequence in this fixed order: the
// computer's pairing identity, the purge of retired link keys, then either the migration of an
// older pairing format or the reconciliation of the stored device list, and last the restore of
// phone replacements that were under way. Each step reports nothing: a step that fails leaves its
// own trace and the launch goes on.
#pragma once

namespace duvela {

class LaunchPairingSteps {
  public:
    virtual ~LaunchPairingSteps() = default;

    // Creates the identity on first use, or checks the stored one.
    virtual void macPairingID() = 0;
    virtual void purgeLegacyLinkKeys() = 0;
    // Only when the stored "pairingFormat" is below 2 (0 when absent).
    virtual void migratePairing() = 0;
    // Otherwise.
    virtual void reconcilePairedDevices() = 0;
    virtual void restorePendingReplacements() = 0;
};

}  // namespace duvela
