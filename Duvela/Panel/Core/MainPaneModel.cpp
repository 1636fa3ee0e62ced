/*
 * Computes the whole pane as a plain value from one PanelInput and keeps nothing between calls.
 * Missing screen capture outranks streaming for the glow, the status form and the lower block; the
 * other phases then share one form. Fields that a branch leaves alone keep the header's defaults.
 */
#include "Duvela/Panel/Core/MainPaneModel.h"

namespace duvela::panel {

MainPaneModel mainPane(const PanelInput& in) {
    const ModelState& s = in.state;
    const auto phase = s.phase.kind();
    const bool streaming = phase == PhaseKind::streaming;
    const bool listeningOrLingering =
        phase == PhaseKind::listening || phase == PhaseKind::lingering;
    const bool first = in.firstPairingPending();

    MainPaneModel m;
    m.showsPill = showsStatusPill(s);
    m.pill = statusPill(s);
    if (!s.hasScreenCapture)
        m.glow = PairHeroGlow::off;
    else if (s.userPaused && streaming)
        m.glow = PairHeroGlow::dim;
    else
        m.glow = glowForPhase(phase);
    m.macWidth = streaming ? 118 : 150;
    m.phoneWidth = streaming ? 35 : 44;
    m.phoneOnLeft = in.phoneOnLeft;
    m.heroSpaceBelow = streaming ? 14 : 20;

    if (!s.hasScreenCapture) {
        m.statusForm = MainPaneModel::StatusForm::permission;
    } else if (streaming) {
        m.statusForm = MainPaneModel::StatusForm::device;
    } else {
        m.statusForm = MainPaneModel::StatusForm::status;
        m.showsEndLinger = phase == PhaseKind::lingering;
        m.showsFailureActions = phase == PhaseKind::failed;
        // The first pairing puts the card up in the status section; the test in the lower block
        // excludes exactly this case, so the card never has two places.
        if (first && s.accepting && listeningOrLingering)
            m.pairCard = MainPaneModel::PairCardPlace::statusSection;
    }
    m.noticeGapAbove = streaming || !s.hasScreenCapture;

    m.showsLowerBlock = s.hasScreenCapture;
    if (s.hasScreenCapture) {
        if (streaming) {
            m.showsDisplaySettingsRow = true;
        } else {
            m.showsAcceptRow = true;
            m.showsDisplaySettingsRow = s.accepting && !first;
            // This amounts to: not accepting, or a later pairing while listening or lingering. A
            // failed phase that still accepts gets no card.
            if ((!first && (listeningOrLingering || !s.accepting)) || (first && !s.accepting))
                m.pairCard = MainPaneModel::PairCardPlace::lowerBlock;
            // The card and its button are opposites of one flag, so exactly one shows here.
            if (!first && s.accepting && phase == PhaseKind::listening) {
                m.showsChecksCard = s.showConnectionChecks;
                m.showsChecksButton = !s.showConnectionChecks;
            }
        }
    }
    m.quitEnabled = !s.removingDuvela && !s.acceptGate.shuttingDown;
    return m;
}

}  // namespace duvela::panel
