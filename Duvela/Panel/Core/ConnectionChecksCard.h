// The connection checks card: what this computer checked, the problems first, each with its
// explanation and, where the computer can help, one button.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Duvela/Panel/Core/PanelAction.h"
#include "Duvela/Panel/Core/PanelInput.h"
#include "DuvelaMacCore/Checks/MacConnectionChecks.h"
#include "DuvelaUI/Core/Theme.h"

namespace duvela::panel {

struct ConnectionCheckRow {
    MacConnectionChecks::Item item = MacConnectionChecks::Item::accepting;
    MacConnectionChecks::Status status = MacConnectionChecks::Status::ok;
    std::string mark;
    Color markColor = Duvela::text;
    std::string title;                  // plain
    std::optional<std::string> detail;  // phrase-marked, only when not ok
    std::optional<PanelButton> action;  // only when not ok
    friend bool operator==(const ConnectionCheckRow&, const ConnectionCheckRow&) = default;
};

struct ConnectionChecksCard {
    std::string title;
    std::string note;                      // phrase-marked
    std::vector<ConnectionCheckRow> rows;  // the listed rows
    std::size_t okCount = 0;
    std::optional<PanelButton> toggle;  // none when no row is ok
    PanelButton close;
    PanelButton help;
    friend bool operator==(const ConnectionChecksCard&, const ConnectionChecksCard&) = default;
};

MacConnectionChecks::Facts connectionFacts(const PanelInput& input);
ConnectionCheckRow checkRow(const PanelInput& input, const MacConnectionChecks::Row& row);
ConnectionChecksCard checksCard(const PanelInput& input, bool showsAll);

}  // namespace duvela::panel
