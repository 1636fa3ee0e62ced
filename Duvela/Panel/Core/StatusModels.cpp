/*
 * Turns the model's state into values the main pane can draw: the pill, the headline with its
 * detail, the permission card and the failure buttons. The functions keep nothing between calls,
 * and the countdown takes its present time from the input instead of a clock. A missing screen
 * capture permission is tested before the phase, because it overrides whatever the phase would
 * say. After that the phase picks the text, and the failure kind picks both the sentence and the
 * buttons, so a new phase or kind has to be handled in several functions here.
 */
#include "Duvela/Panel/Core/StatusModels.h"

#include <fmt/format.h>
#include <cmath>

#include "Duvela/Model/Policies/LeaveAdvice.h"
#include "Duvela/Panel/Core/PanelTexts.h"
#include "DuvelaMacCore/Engine/ExternalDisplayFlapDetector.h"
#include "DuvelaUI/Core/ConnectionRouteDisplay.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/PhraseText.h"

namespace duvela::panel {

using K = PanelAction::Kind;

// Stopped, listening and lingering get no pill, yet a missing permission shows one in those phases
// too, which is why it is tested first.
bool showsStatusPill(const ModelState& s) {
    if (!s.hasScreenCapture) return true;
    const auto k = s.phase.kind();
    return k == PhaseKind::preparing || k == PhaseKind::streaming || k == PhaseKind::failed;
}

StatusPillModel statusPill(const ModelState& s) {
    if (!s.hasScreenCapture) return {localized({"許可が必要"}), false};
    switch (s.phase.kind()) {
        case PhaseKind::preparing:
            return {localized({"接続中"}), true};
        case PhaseKind::streaming:
            // A pause by the user leaves the phase at streaming; only the label and the active
            // flag tell it apart.
            return s.userPaused ? StatusPillModel{localized({"一時停止"}), false}
                                : StatusPillModel{localized({"表示中"}), true};
        case PhaseKind::lingering:
        case PhaseKind::listening:
            return {localized({"待機中"}), false};
        case PhaseKind::failed:
            return {localized({"エラー"}), false};
        case PhaseKind::stopped:
            return {localized({"オフ"}), false};
    }
    return {localized({"オフ"}), false};
}

bool connectionBlocked(const ModelState& s) {
    return s.accepting && s.firewall.blocksIncoming();
}

// The kind picks the sentence, and the detail is read only to tell the two display failures apart.
// The raw detail never enters the sentence; statusText() hands it over separately.
std::string failureMessage(EngineFailure::Kind kind, std::string_view detail) {
    using Kind = EngineFailure::Kind;
    switch (kind) {
        case Kind::listen:
            return localized(
                {"iPhone からの|接続を|待ち受けられませんでした。|Mac が|Wi-Fi か|有線 LAN に|"
                 "つながっているか|確かめて、|もう一度|試してください。"});
        case Kind::permission:
            return localized(
                {"X サーバーが|画面の|読み取りを|断りました。|信頼された|X の接続|"
                 "（ssh なら -Y）で|Duvela を|開き直してください。"});
        case Kind::display:
            // A display that was taken away arrives with the same kind as one that could not be
            // made. Only the detail separates them, and this one sends the user back to the
            // iPhone.
            if (ExternalDisplayFlapDetector::isRemovalNotice(kind, detail))
                return localized(
                    {"iPhone 用の|画面が、|X サーバーから|取り除かれました。|iPhone で|"
                     "つなぎ直してください。"});
            return localized(
                {"iPhone 用の|画面を|作れませんでした。|もう一度|試しても|続くときは、|Mac を|"
                 "再起動してください。"});
        case Kind::capture:
            return localized(
                {"画面を|取り込めませんでした。|Mac の画面が|消えていないか|確かめて、|もう一度|"
                 "試してください。"});
        case Kind::encoder:
            return localized(
                {"映像の|圧縮を|始められませんでした。|もう一度|試しても|続くときは、|Mac を|"
                 "再起動してください。"});
        case Kind::setup:
            return localized(
                {"Duvela の|準備が|できませんでした。|Duvela を|開き直してください。"});
        case Kind::unsupported:
            return localized(
                {"この X サーバーでは、|今の Duvela は|iPhone 用の|画面を|作れません。|Duvela の|"
                 "アップデートを|確認してください。"});
        case Kind::other:
            break;
    }
    return localized({"もう一度|試してください。|続くときは、|不具合を|報告してください。"});
}

long long lingerSecondsLeft(PanelInput::Date until, PanelInput::Date now) {
    const double remaining = std::chrono::duration<double>(until - now).count();
    const double up = std::ceil(remaining);
    return up < 1 ? 0 : static_cast<long long>(up);
}

// The form tells the reader which fields count; the ones a branch does not set keep their
// defaults. The phase must carry what its branch dereferences: a peer while preparing or
// streaming, a failure when failed.
StatusTextModel statusText(const PanelInput& in) {
    const ModelState& s = in.state;
    StatusTextModel m;
    if (!s.hasScreenCapture) {
        m.headline = localized({"画面収録の許可が必要です"});
        m.detail =
            localized({"iPhone に|映す画面だけを|取り込みます。|Mac の|ほかの画面は|送りません。"});
        return m;
    }
    switch (s.phase.kind()) {
        case PhaseKind::preparing: {
            const std::string name = phoneDisplayName(s, *s.phase.peer());
            m.headline = localized({"画面を用意しています"});
            // The detail is phrase-marked, so the name is escaped before it is joined in;
            // otherwise a bar in the name could be taken for a phrase break.
            m.detail = PhraseText::escapeOutsideText(name) + " と|つないでいます。";
            break;
        }
        case PhaseKind::streaming: {
            const ReceiverPeer& peer = *s.phase.peer();
            // The headline is plain text, so here the name goes in without escaping.
            m.headline = phoneDisplayName(s, peer) + " に表示しています";
            m.form = StatusTextModel::Form::routeLine;
            m.routeSymbol = ConnectionRouteDisplay::of(peer.route).symbol;
            m.routeText = routeSentence(peer.route);
            break;
        }
        case PhaseKind::lingering: {
            m.headline = localized({"iPhone が離れました"});
            m.form = StatusTextModel::Form::lingering;
            m.leaveText = leaveReasonText(
                s.live.lastLeave, LeaveAdviceRule::choose(s.lastStreamedRoute, in.wiredOnly));
            const auto until = s.phase.lingerUntil();
            // With no end set, or one more than a day away, no number is shown: 90000 seconds left
            // give the wake text, while exactly 86400 still count down. The break below leaves the
            // phase switch with countdownRuns false.
            if (!until ||
                std::chrono::duration<double>(*until - in.now).count() > wakeWaitThresholdSeconds) {
                m.lingerText =
                    localized({"Mac の画面が|消えている間は、|画面を|片付けません。|Mac を|"
                               "使い始めてから、|設定の|時間だけ|残します。"});
                break;
            }
            const long long n = lingerSecondsLeft(*until, in.now);
            m.countdownRuns = true;
            if (s.refreshAppliesOnReconnect) {
                m.lingerText = fmt::format(
                    "{} 秒後に|片付けます。|設定を|変えたので、|つなぎ直すと|ウインドウは|Mac "
                    "に|戻ります。",
                    n);
                // The spoken text leaves the number out, so it stays the same while the visible
                // one counts down.
                m.countdownAccessibility = localized(
                    {"しばらく画面を残します。設定が変わったので、つなぎ直すと画面を作り直し、"
                     "ウインドウは Mac の画面に戻ります"});
            } else {
                m.lingerText =
                    fmt::format("{} 秒後に|片付けます。|つなぎ直せば|配置は|そのままです。", n);
                m.countdownAccessibility =
                    localized({"しばらく画面を残します。それまでにつなぎ直せば、ウインドウの配置は"
                               "そのままです"});
            }
            break;
        }
        case PhaseKind::failed: {
            const EngineFailure& f = *s.phase.failure();
            m.headline = localized({"始められませんでした"});
            m.form = StatusTextModel::Form::failure;
            m.failureMessage = failureMessage(f.kind, f.detail);
            m.offersDetail = !ExternalDisplayFlapDetector::isRemovalNotice(f.kind, f.detail);
            m.failureDetail = failureDetailText(f.detail, in.preferredLanguages);
            break;
        }
        case PhaseKind::stopped:
            m.headline = localized({"オフ"});
            m.detail =
                localized({"オンにすると、|iPhone から|この Mac が|見えるように|なります。"});
            break;
        case PhaseKind::listening:
            // The first test that holds decides the detail: no address, then the firewall, then
            // the first pairing. A Mac without an address whose direct link is offered goes on to
            // the firewall test.
            m.headline = localized({"iPhone を待っています"});
            // Without an address no phone can reach this Mac; where a direct link is offered
            // the no-network notice below takes it up.
            if (s.addresses.empty() && !s.directLinkOffered)
                m.detail = localized(
                    {"この Mac の|ネットワークの|アドレスが|見つかりません。|Mac を|Wi-Fi か|"
                     "有線 LAN に|つないでください。"});
            else if (connectionBlocked(s))
                m.detail = localized(
                    {"このままでは、|iPhone から|この Mac が|見つかりません。|下の|知らせを|"
                     "確かめてください。"});
            else if (in.firstPairingPending())
                m.detail =
                    localized({"iPhone の|Duvela で、|この Mac の|QR を|読み取ってください。"});
            else
                m.detail = localized({"iPhone で|Duvela を|開くと、|つながります。"});
            break;
    }
    return m;
}

// Until the permission has been requested, the card offers only to allow it; afterwards it offers
// a new check and the steps. The steps' text is filled either way, and showsSteps decides.
PermissionCardModel permissionCard(const ModelState& s) {
    PermissionCardModel m;
    m.primaryTitle = s.requestedScreenCapture ? localized({"確かめ直す"}) : localized({"許可する"});
    m.showsSteps = s.requestedScreenCapture;
    m.steps = localized(
        {"X サーバーが|画面の|読み取りを|断りました。|信頼された|X の接続|（ssh なら -Y）で|"
         "Duvela を|開き直します。"});
    m.relaunchTitle =
        s.relaunching ? localized({"開き直しています…"}) : localized({"Duvela を開き直す"});
    return m;
}

// The views point at string literals, so they stay valid after the return. Kinds without an anchor
// of their own share the last one.
std::string_view failureSupportAnchor(EngineFailure::Kind kind) {
    if (kind == EngineFailure::Kind::permission) return "screen-recording";
    if (kind == EngineFailure::Kind::unsupported) return "macos-update";
    return "mac-failed";
}

FailureActionsModel failureActions(const ModelState& s, EngineFailure::Kind kind,
                                   const std::function<bool(const PanelAction&)>& performs) {
    using Kind = EngineFailure::Kind;
    FailureActionsModel m;
    switch (kind) {
        case Kind::permission:
            // An X server that refuses the read is not changed by any page of the desktop's
            // settings: the way on is another start once the session lets Duvela read.
            m.primary = {localized({"もう一度"}), "arrow.clockwise",
                         PanelAction::of(K::restartAccepting)};
            break;
        case Kind::unsupported:
            m.primary = {localized({"アップデートを確認"}), "arrow.down.circle",
                         PanelAction::of(K::checkForUpdate)};
            break;
        case Kind::setup:
            m.primary = {
                s.relaunching ? localized({"開き直しています…"}) : localized({"Duvela を開き直す"}),
                "arrow.clockwise", PanelAction::of(K::relaunch)};
            break;
        default:
            m.primary = {localized({"もう一度"}), "arrow.clockwise",
                         PanelAction::of(K::restartAccepting)};
            break;
    }
    m.report = {localized({"不具合を報告"}), "envelope", PanelAction::of(K::openReport)};
    m.support = {localized({"サポート"}), std::nullopt,
                 PanelAction::support(std::string(failureSupportAnchor(kind)))};
    // An empty function counts as yes, so callers that leave out performs get the primary button.
    // Report and support are not asked about.
    m.showsPrimary = !performs || performs(m.primary.action);
    return m;
}

}  // namespace duvela::panel
