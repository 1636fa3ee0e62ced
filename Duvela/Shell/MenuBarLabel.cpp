/*
 * Turns the model's state into the tray icon's number, its badge and its spoken text. of() gathers
 * the inputs from the model and its updater, and make() works from those inputs without reading
 * the model again. While a phone is shown unpaused, make() asks phoneName() for the name to speak.
 */
#include "Duvela/Shell/MenuBarLabel.h"

#include "DuvelaProtocol/DisplayText.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela {

// A nickname needs a device ID to be found and is returned as stored, while the client name goes
// through the cleaning.
std::string MenuBarLabel::phoneName(const ReceiverPeer& peer,
                                    const std::map<std::string, std::string>& nicknames) {
    if (peer.deviceID)
        if (auto found = nicknames.find(*peer.deviceID); found != nicknames.end())
            return found->second;
    return DisplayText::clean(peer.clientName, 32, "iPhone");
}

MenuBarLabel MenuBarLabel::make(const Inputs& in) {
    MenuBarLabel label;
    const auto kind = in.phase.kind();
    // The pause counts only while streaming; otherwise accepting alone decides, so a failed phase
    // with accepting on still gives 1.
    if (kind == PhaseKind::streaming)
        label.iconState = in.userPaused ? 1 : 2;
    else
        label.iconState = in.accepting ? 1 : 0;
    label.attention = in.updatePending || in.attention;

    std::string& text = label.accessibilityText;
    switch (kind) {
        case PhaseKind::preparing:
            text = localized({"Duvela、接続中"});
            break;
        case PhaseKind::streaming:
            if (in.userPaused) {
                text = localized({"Duvela、表示を一時停止しています"});
            } else {
                // One table text with the name put in; the name itself is shown as it is.
                const std::string pattern = localized({"Duvela、%@ に表示中"});
                const auto at = pattern.find("%@");
                // A streaming phase must carry a peer here. The 2 steps over the placeholder's two
                // characters.
                text = pattern.substr(0, at) + phoneName(*in.phase.peer(), in.nicknames) +
                       pattern.substr(at + 2);
            }
            break;
        case PhaseKind::failed:
            text = localized({"Duvela、エラー"});
            break;
        case PhaseKind::lingering:
        case PhaseKind::stopped:
        case PhaseKind::listening:
            text = in.accepting ? localized({"Duvela、iPhone を待っています"})
                                : localized({"Duvela、オフ"});
            break;
    }
    // These additions are independent, so several can follow the phase text, in this order.
    if (in.updatePending) text += localized({"、アップデートがあります"});
    if (in.screenCaptureAttention) text += localized({"、画面収録の許可が必要です"});
    if (in.attention) text += localized({"、知らせがあります"});
    return label;
}

MenuBarLabel MenuBarLabel::of(MacAppModel& model) {
    const auto& state = model.state();
    return make({.phase = state.phase,
                 .userPaused = state.userPaused,
                 .accepting = state.accepting,
                 .updatePending = model.updater().state().pendingVersion.has_value(),
                 .screenCaptureAttention = model.screenCaptureMissing(),
                 .attention = model.attention(),
                 .nicknames = state.deviceNicknames});
}

}  // namespace duvela
