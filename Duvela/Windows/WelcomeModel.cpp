/*
 * Derives the welcome window's whole appearance from the model and the screen, without touching a
 * widget, so the view can compare two results and rebuild only on a difference. `of()` gathers the
 * flags first and then picks state and main button, and the hero and height rules rest on
 * `WelcomeHeightPolicy`.
 */
#include "Duvela/Windows/WelcomeModel.h"

#include <algorithm>

#include "Duvela/Model/Policies/HeightPolicies.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela::windows {

bool welcomeFirewallBlocks(const ModelState& state) {
    return state.accepting && state.firewall.blocksIncoming();
}

bool welcomeShowsHero(const ModelState& state, bool loginSuggestion, const WelcomeScreen& screen) {
    // Asked but still without permission, the relaunch block is shown and needs the room.
    if (state.requestedScreenCapture && !state.hasScreenCapture) return false;
    if (state.localNetworkDenied || welcomeFirewallBlocks(state)) return false;
    if (state.runningFromMisplacedCopy) return false;
    if (loginSuggestion) return false;
    return WelcomeHeightPolicy::isRoomy(screen.unbounded(), screen.height());
}

std::optional<double> welcomeUpperHeight(double measuredUpper, double measuredBottom,
                                         const WelcomeScreen& screen) {
    // Written as a negation so that a NaN is turned away along with zero and negative heights.
    if (!(measuredUpper > 0)) return std::nullopt;
    const double cap =
        WelcomeHeightPolicy::height(screen.unbounded(), screen.height(), measuredBottom);
    // With a cap of 520, a part measured at 700 gets 520 and one measured at 400 keeps 400.
    return std::min(cap, measuredUpper);
}

WelcomeModel WelcomeModel::of(const MacAppModel& model, const WelcomeScreen& screen) {
    const auto& s = model.state();
    WelcomeModel w;
    w.streaming = s.phase.is(PhaseKind::streaming);
    w.permission = s.hasScreenCapture;
    const bool requested = s.requestedScreenCapture;
    w.connectionBlocked = s.localNetworkDenied || welcomeFirewallBlocks(s);
    // Worked out before the hero, which gives way to the suggestion. It counts only during a
    // connection.
    w.loginSuggestion = w.streaming && model.showsLoginSuggestion();
    w.showsMisplacedBanner = s.runningFromMisplacedCopy;
    w.showsHero = welcomeShowsHero(s, w.loginSuggestion, screen);
    w.showsRelaunchBlock = requested && !w.permission;
    w.relaunching = s.relaunching;
    w.stepOneDetail = !w.permission;
    w.stepOneDone = w.permission;
    w.stepThreeTitle = model.wiredOnly() ? localized({"同じネットワークで、QR を読み取る"})
                                         : localized({"同じ Wi-Fi で、QR を読み取る"});
    w.stepThreeDone = w.streaming;
    w.firewall = s.firewall;
    w.localNetworkDenied = s.localNetworkDenied;
    w.movingToApplications = s.movingToApplications;
    w.moveToApplicationsFailed = s.moveToApplicationsFailed;
    // Streaming is tested first, so a running connection shows as connected whatever the
    // permission flag says.
    if (w.streaming) {
        w.state = WelcomeState::connected;
        w.bottom = Bottom::close;
        w.showsLater = false;
    } else if (!w.permission) {
        // Without permission, the earlier request alone decides between the first question and the
        // repeated one.
        w.state = requested ? WelcomeState::asked : WelcomeState::notAsked;
        w.bottom = requested ? Bottom::openSettings : Bottom::allowCapture;
    } else {
        w.state = WelcomeState::ready;
        // `showsLater` keeps its default of true here and in the branch above; only a connection
        // removes that button.
        w.bottom = Bottom::registerPhone;
    }
    return w;
}

std::string WelcomeModel::bottomTitle(Bottom bottom) {
    switch (bottom) {
        case Bottom::close:
            return localized({"閉じる"});
        case Bottom::allowCapture:
            return localized({"画面収録を許可する"});
        case Bottom::openSettings:
            return localized({"確かめ直す"});
        case Bottom::registerPhone:
            return localized({"iPhone を登録"});
    }
    return {};
}

}  // namespace duvela::windows
