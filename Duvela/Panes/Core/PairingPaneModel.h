// What the pairing pane shows: its steps, which of the eight states fills the QR area (the first
// that holds, in order), the computer's name under it, and the automatic close one second after
// the watched phone has connected. The pairing flow's operations arrive as function slots.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Duvela/Model/MacAppModel.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::panes {

enum class PairingQRState {
    acceptingOff,
    noAddress,
    progress,
    expired,
    qrShown,
    qrHidden,
    unavailable,
    preparing,
};

// What the pairing flow answers about the code.
struct PairingFacts {
    bool qrShown = false;
    bool hasImage = false;
    bool hasURL = false;
    bool wiredOnly = false;
    friend bool operator==(const PairingFacts&, const PairingFacts&) = default;
};

struct PairingPaneModel {
    PairingQRState state = PairingQRState::preparing;
    std::string stepOne;
    std::string stepTwo;
    // The computer's name in brackets; never the ticket's address.
    std::string macName;
    std::string qrAccessibilityLabel;
    bool showsLargeButton = false;
    bool turnOnEnabled = true;

    static PairingPaneModel of(const MacAppModel& model, const PairingFacts& facts);
};

// Closes the pane one second after the watched phone has connected, unless the watch changed in
// that second or the run is a demo. `closed` then runs too (the Add-iPhone window closes itself).
class PairingAutoClose {
  public:
    explicit PairingAutoClose(std::shared_ptr<MacAppModel> model,
                              std::function<void()> closed = nullptr);
    ~PairingAutoClose();
    PairingAutoClose(const PairingAutoClose&) = delete;
    PairingAutoClose& operator=(const PairingAutoClose&) = delete;

  private:
    void watchChanged();
    std::shared_ptr<MacAppModel> model_;
    std::optional<MacAppModel::SubscriptionID> subscription_;
    std::optional<PairingWatch> last_;
    std::shared_ptr<std::function<void()>> closed_;
    platform::Timer timer_;
};

}  // namespace duvela::panes
