/*
 * Turns the panel's state and the connected peer into the contents of the device card. chipRow
 * makes the small status chips, in full or compact form, and chooseChipArrangement decides from
 * measured widths which form fits. deviceCard fills in the name, figures, information lines and
 * buttons, and the model's own methods join those strings for display. The wording about smooth
 * motion is shared, so chips and information lines give the same reasons.
 */
#include "Duvela/Panel/Core/DeviceCardModel.h"

#include <fmt/format.h>
#include <cmath>

#include "Duvela/Panel/Core/PanelTexts.h"
#include "DuvelaMacCore/Engine/ReceiverDeviceNotice.h"
#include "DuvelaUI/Core/ConnectionRouteDisplay.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Core/PhraseText.h"

namespace duvela::panel {
namespace {

using K = PanelAction::Kind;

// Splits ordinary refresh rates from fast ones, with a little room above 60 so that 60.5 still
// counts as ordinary. chipRow explains rates up to this value and deviceCard those above it, so
// the two never speak about the same rate.
constexpr double ordinaryRateCeiling = 61.0;

// The first matching reason wins, so the order matters: a change waiting for a reconnect comes
// before a difference from the plan, and both come before the live refresh note. The last text,
// saying that the setting works, is right only when none of them applies.
std::string smoothChipReason(const ModelState& s) {
    if (s.refreshAppliesOnReconnect)
        return localized(
            {"設定の変更は、iPhone がつなぎ直すと効きます。設定の「つなぎ直して切り替える」で、"
             "すぐに切り替えられます。"});
    if (s.refreshDiffersFromPlan)
        return localized(
            {"低電力モードが変わりましたが、ウインドウの配置を保つため、今の iPhone 用の画面は"
             "そのまま使います。設定の「つなぎ直して切り替える」で切り替えられます。"});
    if (s.live.refreshNote == RefreshNote::lowPower)
        return localized({"低電力モードの間は、「なめらかさを優先」を止めています。"});
    if (s.live.refreshNote == RefreshNote::fallback)
        return localized(
            {"今回は「なめらかさを優先」で画面を作れなかったため、止めています。受け入れを"
             "オフ・オンすると、もう一度試します。"});
    return localized(
        {"「なめらかさを優先」が効いています。iPhone の「iPhone の画面をなめらかに」がオンなら"
         "（iPhone アプリ 1.1 以降）、Mac の画面が速く動く間はもっと多く送ります。"});
}

std::string smoothInfoLine(const ModelState& s) {
    const EngineLive& l = s.live;
    // A pending change is the more useful thing to say, so it comes before anything about the rate
    // being sent.
    if (s.refreshAppliesOnReconnect || s.refreshDiffersFromPlan) return smoothChipReason(s);
    if (l.outputFps >= 61)
        return localized(
            {"「なめらかさを優先」が効いています。iPhone へも、なめらかに送っています。"});
    const std::string head = localized({"「なめらかさを優先」が効いています。"});
    // A blank state is passed on purpose: the wording then comes from the ModelState defaults and
    // does not depend on the live refresh note.
    if (!l.outputLimit) return smoothChipReason(ModelState{});
    switch (*l.outputLimit) {
        case OutputLimit::receiverSetting:
            return head +
                   "iPhone の「iPhone の画面をなめらかに」がオフのため、iPhone "
                   "へはふだんの枚数で送っています。";
        case OutputLimit::macLowPower:
            return head + "Mac が低電力モードのため、iPhone へはふだんの枚数で送っています。";
        case OutputLimit::macHot:
            return head + "Mac が熱いので、iPhone へはふだんの枚数で送っています。";
        case OutputLimit::receiverLowPower:
            return head + "iPhone が低電力モードのため、iPhone へはふだんの枚数で送っています。";
        case OutputLimit::receiverHot:
            return head + "iPhone が熱いので、iPhone へはふだんの枚数で送っています。";
        case OutputLimit::macBusy:
            return head +
                   "ほかのアプリが映像の圧縮を使っているため、iPhone "
                   "へはふだんの枚数で送っています。";
        // A limit without a sentence of its own leaves the switch and gets the same general
        // wording as no limit.
        default:
            break;
    }
    return smoothChipReason(ModelState{});
}

}  // namespace

// Builds the chips in a fixed order: route, touch, display awake, smooth motion, battery, heat. In
// compact form a chip keeps its symbol and drops its text, so the label must be set in both forms
// to say what the symbol means.
std::vector<ChipModel> chipRow(const PanelInput& in, const ReceiverPeer& peer, ChipRowPart part,
                               bool compact) {
    const ModelState& s = in.state;
    const EngineLive& l = s.live;
    std::vector<ChipModel> chips;
    // The first part holds the route chip alone and the second part everything after it. Asking
    // for both parts therefore gives the same chips as asking for the whole row, with none
    // repeated.
    if (part != ChipRowPart::second) {
        const auto route = ConnectionRouteDisplay::of(peer.route);
        ChipModel c;
        c.symbol = route.symbol;
        if (!compact) c.text = route.title;
        c.label = route.title;
        chips.push_back(c);
    }
    if (part == ChipRowPart::first) return chips;

    // Permission from either the state or the live engine is enough. A paused session keeps the
    // chip even when no touch is in use, because pressing it is how control is given back.
    if (s.acceptTouchInput && (s.pointerPermitted || l.pointerPermitted) &&
        (l.touchInUse || l.pointerPausedForSession)) {
        const bool paused = l.pointerPausedForSession;
        ChipModel c;
        c.symbol = paused ? "hand.raised.slash" : "hand.tap";
        const std::string text = paused ? localized({"タッチ停止中"}) : localized({"タッチ操作"});
        if (!compact) c.text = text;
        c.label = text;
        c.interactive = true;
        c.tooltip = paused
                        ? localized({"押すと、iPhone からの操作（タッチとキーボード）を戻します"})
                        : localized({"押すと、この接続の間だけ iPhone "
                                     "からの操作（タッチとキーボード）を止めます"});
        // The flag carries the state to change to, not the present one: a paused session sends
        // false.
        c.action = PanelAction::of(K::setPointerPaused, {}, !paused);
        chips.push_back(c);
    }
    if (s.keepDisplayAwake) {
        ChipModel c;
        c.symbol = "lock.open";
        if (!compact) c.text = localized({"ロックしない"});
        c.label = localized({"「Mac の画面を消さない」：オン"});
        c.interactive = true;
        c.tooltip = localized(
            {"「Mac の画面を消さない」がオンです。離れるときは「表示を一時停止」を押すか、"
             "接続を切ってください（手でロックしても、iPhone に映ったままのことがあります）。"
             "押すと設定を開きます。"});
        c.action = PanelAction::of(K::openMoreSettings);
        chips.push_back(c);
    }
    // The order of the tests guards the dereference, and a rate of 0 gives no chip. With the
    // setting on, 60 shows the chip and 120 does not.
    if (s.smoothMotion && l.refreshHz && *l.refreshHz > 0 && *l.refreshHz <= ordinaryRateCeiling) {
        const std::string text = s.refreshAppliesOnReconnect ? localized({"なめらか：次の接続から"})
                                                             : localized({"なめらか：停止中"});
        ChipModel c;
        // Unlike the other chips, the full form here has text and no symbol, and the symbol stands
        // in only when compact.
        if (compact)
            c.symbol = "tortoise";
        else
            c.text = text;
        c.label = text;
        c.interactive = true;
        c.tooltip = smoothChipReason(s) + localized({"押すと設定を開きます。"});
        c.action = PanelAction::of(K::openSettings);
        chips.push_back(c);
    }
    // The notice decides whether battery and heat deserve a chip. A missing thermal reading is
    // passed on as empty instead of being dereferenced.
    const auto notice = ReceiverDeviceNotice::make(
        l.receiverBattery, l.receiverCharging,
        l.receiverThermal ? std::optional<std::string_view>(*l.receiverThermal) : std::nullopt);
    if (notice.battery.level != ReceiverDeviceNotice::BatteryCase::ok) {
        const auto p = notice.battery.percent;
        ChipModel c;
        // 10 percent still takes the empty battery and 11 the quarter-full one.
        c.symbol = p <= 10 ? "battery.0percent" : "battery.25percent";
        if (!compact) c.text = fmt::format("iPhone 電池 {}%", p);
        c.label = fmt::format("iPhone の電池 {}%、充電していません", p);
        chips.push_back(c);
    }
    if (notice.hot) {
        ChipModel c;
        c.symbol = "thermometer.high";
        if (!compact) c.text = localized({"iPhone 高温"});
        c.label = localized({"iPhone が熱くなっています"});
        c.tooltip = localized({"画質を「省データ」にすると、熱を抑えられることがあります。"});
        chips.push_back(c);
    }
    return chips;
}

// Tries the widest form first, and an exact fit counts as fitting. With 300 available and 340
// needed for one row, rows of 120 and 220 give twoRows; if the second needed 310, the result would
// be compactRow.
ChipArrangement chooseChipArrangement(double available, double oneRowWidth, double firstRowWidth,
                                      double secondRowWidth, double compactWidth) {
    (void)compactWidth;  // the last candidate is taken whether it fits or not
    if (oneRowWidth <= available) return ChipArrangement::oneRow;
    if (firstRowWidth <= available && secondRowWidth <= available) return ChipArrangement::twoRows;
    return ChipArrangement::compactRow;
}

std::string resolutionText(const std::optional<LogicalSize>& mode) {
    if (!mode) return "-";
    return fmt::format("{} × {}", mode->width, mode->height);
}

// Inside the member functions resolutionText means the field, which hides the free function above.
// The strings are empty until deviceCard has filled them.
std::string DeviceCardModel::pausedStripText() const {
    return latencyText + " · " + resolutionText + " · " + rateText;
}

std::string DeviceCardModel::pausedStripAccessibility() const {
    return "遅延 " + latencyText + "、解像度 " + resolutionText + "、通信量 " + rateText;
}

// The lines are stored with phrase marks, which a tooltip cannot use, so each is reduced to plain
// text before joining. The newline goes between lines, and no lines give an empty string.
std::string DeviceCardModel::infoTooltip() const {
    std::string joined;
    for (const auto& line : infoLines) {
        if (!joined.empty()) joined += "\n";
        joined += PhraseText::plainText(line);
    }
    return joined;
}

DeviceCardModel deviceCard(const PanelInput& in, const ReceiverPeer& peer) {
    const ModelState& s = in.state;
    const EngineLive& l = s.live;
    DeviceCardModel m;
    m.name = phoneDisplayName(s, peer);
    m.paused = s.userPaused;
    // Both wordings begin with a space because nameLine joins them to the name without a
    // separator.
    m.nameState = s.userPaused ? " への表示を止めています" : " に表示しています";
    m.nameLine = m.name + m.nameState;
    m.problemMarkCode = s.problemMarkShown;
    m.problemMarkSentToPhone = s.problemMarkSentToPhone;
    if (s.receiverBatteryCritical)
        m.batteryCriticalText = localized(
            {"iPhone の|電池が|少なくなっています。|充電器を|つなげば、|そのまま|使えます。"});
    m.latencyText = l.latencyP50Ms ? millisecondsText(*l.latencyP50Ms) : std::string("-");
    m.resolutionText = resolutionText(l.mode);
    m.rateText = fmt::format("{:.1f} Mbps", l.mbps);

    // Text that comes from outside the fixed wording is escaped, as the system version is below,
    // because infoTooltip later passes these lines through PhraseText.
    m.infoLines.push_back(PhraseText::escapeOutsideText(routeSentence(peer.route)));
    m.infoLines.push_back(
        localized({"映像と、設定やタッチの操作、打った文字のやりとりを、登録した機器どうしだけで"
                   "暗号化して送っています。インターネットには出ません"}));
    if (l.refreshHz && *l.refreshHz > ordinaryRateCeiling) m.infoLines.push_back(smoothInfoLine(s));
    if (peer.systemVersion)
        m.infoLines.push_back("iOS " + PhraseText::escapeOutsideText(*peer.systemVersion));
    if (l.connectedAt)
        m.infoLines.push_back("つないでいる時間：" + elapsedText(*l.connectedAt, in.now));

    // The action names the state to switch to, so the button of a paused card sends false and that
    // of a running card sends true.
    if (s.userPaused)
        m.pauseButton = {localized({"表示を再開"}), "play.fill",
                         PanelAction::of(K::setUserPaused, {}, false),
                         localized({"iPhone に、また映します"})};
    else
        m.pauseButton = {localized({"表示を一時停止"}), "pause.fill",
                         PanelAction::of(K::setUserPaused, {}, true),
                         localized({"iPhone の表示を隠します。ウインドウの配置はそのままです"})};
    m.disconnectButton = {
        localized({"接続を切る"}), "xmark.circle.fill", PanelAction::of(K::disconnect),
        localized({"iPhone との接続を切ります。iPhone は、自動ではつなぎ直しません"})};
    // Has to follow the assignment above, which replaces the whole button. Disconnecting is not
    // offered while Duvela is being removed or the accept gate is shutting down.
    m.disconnectButton.enabled = !s.removingDuvela && !s.acceptGate.shuttingDown;
    return m;
}

}  // namespace duvela::panel
