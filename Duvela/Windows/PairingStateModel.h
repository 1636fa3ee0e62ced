// The building blocks the pairing pane and the Add-iPhone window share around the pairing code:
// the countdown under a shown code, the hidden and expired code, the notes when another phone
// holds the display or the addresses are not private, and the progress of a newly registered
// phone. Each is decided here from the model; the Qt views only draw it. The pairing flow's side
// arrives as `PairingOperations`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Pairing/PairingQRCode.h"
#include "Duvela/Panes/Core/PairingPaneModel.h"

namespace duvela {
class PairingFlow;
}

namespace duvela::windows {

// What the pairing screens ask of the pairing flow. Slots left empty do nothing (queries answer
// false or none).
struct PairingOperations {
    std::function<void(const std::string& viewer)> openScreen;
    std::function<void(const std::string& viewer)> closeScreen;
    std::function<void()> reveal;
    std::function<void()> hide;
    // Starts the expired pairing again.
    std::function<void()> restart;
    std::function<void()> stopServer;
    std::function<void()> startServer;
    // Ends following the new phone so that the code comes back.
    std::function<void()> dropWatch;
    std::function<bool()> qrShown;
    std::function<bool()> hasURL;
    std::function<bool()> hostsLackIPv4;
    std::function<std::optional<PairingQRImage>(double points)> image;
    // Nanoseconds of the clock the code's hide time is on.
    std::function<std::uint64_t()> continuousNowNs;

    // The flow's own operations; the flow is held weakly.
    static PairingOperations of(const std::shared_ptr<PairingFlow>& flow);
    panes::PairingFacts facts(double points) const;
    // The failed server tried again: the automatic retry may run again afterwards.
    void retry(MacAppModel& model) const;
    // Clears the watch, then the flow's time-out for it.
    void showQRAgain(MacAppModel& model) const;
};

// The line under a shown code, recomputed from the clock at every tick.
struct CountdownLine {
    std::string text;
    bool offersMinute = false;
    friend bool operator==(const CountdownLine&, const CountdownLine&) = default;
};
// None while no hide time is set.
std::optional<CountdownLine> countdownLine(std::optional<std::uint64_t> hideAtNs,
                                           std::uint64_t nowNs);

// The name of the phone now on the display: its nickname, else its cleaned advertised name;
// `fallback` while no phone prepares or streams.
std::string receiverDisplayName(const ModelState& state, const std::string& fallback);

// The notes over the code, phrase-marked, in order.
std::vector<std::string> pairingBusyNotes(const ModelState& state, bool hostsLackIPv4);

// The hidden code's symbol grows with the square it fills.
double hiddenQRSymbolSize(double side);

// The content of the progress view for the watched phone.
struct ProgressContent {
    enum class Lead { spinner, symbol };
    enum class Action { none, showQRAgain, disconnect };
    Lead lead = Lead::spinner;
    std::string symbol;
    double symbolSize = 0;
    bool symbolPrimary = false;  // the main text colour rather than the secondary one
    // Phrase-marked texts, in order; `blockers` follows the first when the connection is blocked.
    std::string text;
    bool textPrimary = false;
    double textSize = 0;
    bool textEmphasised = false;  // medium, or semibold for the connected line
    bool phrase = true;
    bool blockers = false;
    Action action = Action::none;
    std::string actionTitle;
    std::string actionSymbol;
    double actionWidth = 0;

    friend bool operator==(const ProgressContent&, const ProgressContent&) = default;
};
ProgressContent progressContent(const ModelState& state, const PairingProgress& progress,
                                double fontSize);

// The texts the pairing screens share.
inline constexpr const char* hiddenAnnouncement = "QR を隠しました";

// Whether hiding the code is announced from this screen: the pane stays quiet while the window,
// which announces it, is open too.
bool announcesHiddenQR(const ModelState& state, bool fromMenu);

}  // namespace duvela::windows
