// The ordered notices of the main pane: which notices the current state shows, in priority order
// (the first is the one seen without expanding), each as a card's view model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Duvela/Panel/Core/PanelAction.h"
#include "Duvela/Panel/Core/PanelInput.h"
#include "DuvelaUI/Core/Theme.h"

namespace duvela::panel {

struct MenuNotice {
    // The update banner and the removal note are drawn as cards of their own.
    enum class Style { card, update, removal };

    std::string id;
    Style style = Style::card;
    std::string symbol;
    Color tint = Duvela::text;
    std::string title;                  // phrase-marked
    std::optional<std::string> detail;  // phrase-marked
    std::optional<PanelAction> close;
    std::vector<PanelButton> actions;
    // Buttons drawn as the filled light pill rather than as text buttons.
    bool pillActions = false;
    std::optional<std::string> tooltip;  // the whole card's help tooltip, phrase-marked

    // Update banner: the plain second line and the phrase-marked in-use warning.
    std::optional<std::string> subtitle;
    std::optional<std::string> warning;
    // Removal note: the phrase-marked second text under the title.
    std::optional<std::string> note;

    friend bool operator==(const MenuNotice&, const MenuNotice&) = default;
};

// The time-limited notices last this long after their event.
inline constexpr double recentNoticeSeconds = 600;
bool isRecent(const std::optional<PanelInput::Date>& at, PanelInput::Date now);

std::vector<MenuNotice> orderedNotices(const PanelInput& input);
// The removal that waits for the report being built, with its cancel: also in the settings and
// support panes.
MenuNotice removalNote();

// The alert a failed move shows at once: what happened, where both copies are now, what to do.
// Plain text.
struct MoveFailureAlert {
    std::string message;
    std::string informative;
};
MoveFailureAlert moveFailureAlert(const MoveFailureNote& note);

// The toggle under the first notice: none with fewer than two notices.
std::optional<PanelButton> noticeToggle(std::size_t count, bool expanded);

PanelButton moreButton(std::string anchor);

// The ports phones reach this computer on: control over TCP, video over UDP, each the listener's
// own, else the one it asks for.
struct StreamPorts {
    std::uint16_t tcp = 0;
    std::uint16_t udp = 0;
};
StreamPorts streamPorts(const ModelState& state);
// The phrase-marked request to let both through the firewall; where a fallback put the listeners
// on different ports, each port is named with its protocol, and where a zone other than the
// default one judges the phone's packets, the zone is named.
std::string openPortRequest(StreamPorts ports, const std::optional<std::string>& zone);

}  // namespace duvela::panel
