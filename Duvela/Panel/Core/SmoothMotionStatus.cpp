/*
 * Explains how the phone's current screen relates to the smooth motion setting, and offers a
 * button to apply a differing plan. The message is chosen first and can appear without buttons, as
 * they depend only on whether the refresh differs from the plan.
 */
#include "Duvela/Panel/Core/SmoothMotionStatus.h"

#include "DuvelaUI/Core/Localized.h"

namespace duvela::panel {

std::optional<std::string> smoothMotionMessage(const ModelState& s) {
    const auto& hz = s.live.refreshHz;
    // A differing screen with a known positive rate takes precedence over the planned note;
    // without such a rate the note is still considered.
    if (s.refreshDiffersFromPlan && hz && *hz > 0) {
        // The limit lies just above 60, so a rate of 60.0 counts as not yet smooth and 120.0 as
        // still smooth.
        if (*hz > 61.0)
            return localized(
                {"今の|iPhone 用の|画面には、|まだ|「なめらかさを優先」が|効いています。"});
        return localized(
            {"今の|iPhone 用の|画面には、|まだ|「なめらかさを優先」が|効いていません。"});
    }
    if (!s.plannedRefreshNote) return std::nullopt;
    if (*s.plannedRefreshNote == RefreshNote::fallback)
        return localized(
            {"今回は|「なめらかさを優先」で|画面を|作れなかったため、|止めています。|受け入れを|"
             "オフ・オンすると、|もう一度|試します。"});
    // Any note other than fallback matters only while the setting is on.
    if (s.smoothMotion)
        return localized({"低電力モードの|間は、|「なめらかさを優先」を|止めます。"});
    return std::nullopt;
}

SmoothMotionStatusModel smoothMotionStatus(const ModelState& s) {
    SmoothMotionStatusModel m;
    m.message = smoothMotionMessage(s);
    if (!s.refreshDiffersFromPlan) return m;
    const auto phase = s.phase.kind();
    // Both buttons ask for the same action; the phase only decides whether the text warns of a
    // brief disconnection or speaks of clearing away a screen that was kept.
    if (phase == PhaseKind::preparing || phase == PhaseKind::streaming)
        m.switchButton = PanelButton(
            localized({"つなぎ直して切り替える"}), "arrow.triangle.2.circlepath",
            PanelAction::of(PanelAction::Kind::applyRefresh),
            localized(
                {"iPhone は一度切れて、すぐにつなぎ直します。ウインドウは Mac の画面に戻ります"}));
    else
        m.switchButton = PanelButton(
            localized({"画面を片付けて切り替える"}), "arrow.triangle.2.circlepath",
            PanelAction::of(PanelAction::Kind::applyRefresh),
            localized(
                {"残している iPhone 用の画面を片付けます。ウインドウは Mac の画面に戻ります"}));
    m.helpButton = PanelButton(localized({"外部モニターが暗くなるとき"}), std::nullopt,
                               PanelAction::support("external-display"),
                               localized({"外部モニターが暗くなる、つなぎ直しを繰り返すとき"}));
    return m;
}

}  // namespace duvela::panel
