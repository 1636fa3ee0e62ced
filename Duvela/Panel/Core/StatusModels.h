// The main pane's status: the pill beside the word mark, the headline and its detail (with the
// linger countdown and the failure section), the permission card and the failure actions.
#pragma once

#include <optional>
#include <string>

#include "Duvela/Panel/Core/PanelAction.h"
#include "Duvela/Panel/Core/PanelInput.h"

namespace duvela::panel {

struct StatusPillModel {
    std::string label;
    bool active = false;
    friend bool operator==(const StatusPillModel&, const StatusPillModel&) = default;
};
StatusPillModel statusPill(const ModelState& state);
// The pill shows while the permission is missing or the phase is preparing, streaming or failed.
bool showsStatusPill(const ModelState& state);

struct StatusTextModel {
    enum class Form { phrase, routeLine, lingering, failure };

    std::string headline;  // plain
    Form form = Form::phrase;
    std::string detail;  // phrase-marked (phrase form)
    // Route line
    std::string routeSymbol;
    std::string routeText;
    // Lingering: the leave reason, then the wake text or the countdown
    std::optional<std::string> leaveText;  // phrase-marked
    std::string lingerText;                // phrase-marked
    bool countdownRuns = false;
    std::optional<std::string> countdownAccessibility;
    // Failure
    std::string failureMessage;  // phrase-marked
    bool offersDetail = false;   // false for the removal notice
    std::string failureDetail;   // plain, shown once asked for

    friend bool operator==(const StatusTextModel&, const StatusTextModel&) = default;
};

// Whether the firewall keeps phones away while accepting: the block the notices show, so a status
// that points at them points at something there.
bool connectionBlocked(const ModelState& state);
std::string failureMessage(EngineFailure::Kind kind, std::string_view detail);
// Seconds shown by the linger countdown: never negative, rounded up.
long long lingerSecondsLeft(PanelInput::Date until, PanelInput::Date now);
inline constexpr double wakeWaitThresholdSeconds = 86400;

StatusTextModel statusText(const PanelInput& input);

struct PermissionCardModel {
    std::string primaryTitle;
    bool showsSteps = false;
    std::string steps;  // phrase-marked
    std::string relaunchTitle;
    friend bool operator==(const PermissionCardModel&, const PermissionCardModel&) = default;
};
PermissionCardModel permissionCard(const ModelState& state);

struct FailureActionsModel {
    PanelButton primary;
    PanelButton report;
    PanelButton support;
    // False where the primary's action does not perform here (no settings program).
    bool showsPrimary = true;
    friend bool operator==(const FailureActionsModel&, const FailureActionsModel&) = default;
};
std::string_view failureSupportAnchor(EngineFailure::Kind kind);
FailureActionsModel failureActions(const ModelState& state, EngineFailure::Kind kind,
                                   const std::function<bool(const PanelAction&)>& performs = {});

}  // namespace duvela::panel
