// The connected phone's card: its name line, statistics, connection details and chips, and the
// choice among the chip row's three arrangements.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Duvela/Panel/Core/PanelAction.h"
#include "Duvela/Panel/Core/PanelInput.h"

namespace duvela::panel {

struct ChipModel {
    std::optional<std::string> symbol;
    std::optional<std::string> text;
    std::optional<std::string> label;
    bool interactive = false;
    std::optional<std::string> tooltip;
    std::optional<PanelAction> action;

    std::string accessibilityLabel() const { return label ? *label : text ? *text : std::string(); }
    friend bool operator==(const ChipModel&, const ChipModel&) = default;
};

enum class ChipRowPart { all, first, second };
std::vector<ChipModel> chipRow(const PanelInput& input, const ReceiverPeer& peer, ChipRowPart part,
                               bool compact);

enum class ChipArrangement { oneRow, twoRows, compactRow };
// The first arrangement whose measured width fits `available`: all chips in one row; the route
// chip over the others; all chips in compact form.
ChipArrangement chooseChipArrangement(double available, double oneRowWidth, double firstRowWidth,
                                      double secondRowWidth, double compactWidth);

// "問題の時刻を記録" on the card's menu.
inline constexpr std::string_view markProblemTitle = "問題の時刻を記録";

struct DeviceCardModel {
    std::string name;       // plain
    std::string nameState;  // plain: what follows the name on its line
    std::string nameLine;   // plain: the name and its state
    std::optional<std::string> problemMarkCode;
    bool problemMarkSentToPhone = false;
    std::optional<std::string> batteryCriticalText;  // phrase-marked
    std::string latencyText;
    std::string resolutionText;
    std::string rateText;
    bool paused = false;
    std::vector<std::string> infoLines;  // used verbatim
    PanelButton pauseButton;
    PanelButton disconnectButton;

    std::string pausedStripText() const;
    std::string pausedStripAccessibility() const;
    std::string infoTooltip() const;
    friend bool operator==(const DeviceCardModel&, const DeviceCardModel&) = default;
};

std::string resolutionText(const std::optional<LogicalSize>& mode);
DeviceCardModel deviceCard(const PanelInput& input, const ReceiverPeer& peer);

}  // namespace duvela::panel
