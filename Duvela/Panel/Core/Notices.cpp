/*
 * Turns the panel's state into an ordered list of notice cards, made of text, symbols and buttons
 * that carry actions as data. orderedNotices tests the conditions, calls a builder for each one
 * that holds, and finally drops the buttons the input does not offer. The builders keep no state,
 * so the same input gives the same list. Card text carries "|" phrase marks, which is why text
 * from outside passes through esc before it is joined in, while the alert for a failed move
 * converts its sentences to plain text.
 */
#include "Duvela/Panel/Core/Notices.h"

#include <fmt/format.h>

#include "Duvela/Model/Policies/UpdatePolicies.h"
#include "Duvela/Panel/Core/PanelTexts.h"
#include "DuvelaProtocol/ManualAddress.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/PhraseText.h"

namespace duvela::panel {
namespace {

using K = PanelAction::Kind;

// Device names, error reasons and versions can contain characters that phrase-marked text reads as
// marks. Anything not written in this file goes through here before it is joined to a marked
// phrase.
std::string esc(std::string_view outside) {
    return PhraseText::escapeOutsideText(outside);
}

// Only the four common fields are set; style, tint, close and actions stay at MenuNotice's
// defaults until a builder changes them.
MenuNotice card(std::string id, std::string symbol, std::string title,
                std::optional<std::string> detail = std::nullopt) {
    MenuNotice c;
    c.id = std::move(id);
    c.symbol = std::move(symbol);
    c.title = std::move(title);
    c.detail = std::move(detail);
    return c;
}

// The values match PanelButton by position, so a member added or moved there changes what the last
// two mean here.
PanelButton button(std::string title, std::optional<std::string> symbol, PanelAction action) {
    return {std::move(title), std::move(symbol), std::move(action), std::nullopt, true};
}

// The firewall has settings of its own; every other topic is in the desktop's settings.
PanelButton systemSettingsButton(std::string topic) {
    // The title must be chosen before topic is moved into the action below; afterwards the
    // comparison would read a moved-from string.
    auto title = topic == "firewall" ? localized({"ファイアウォールの設定を開く"})
                                     : localized({"デスクトップの設定を開く"});
    return button(std::move(title), "gearshape",
                  PanelAction::of(K::openSystemSettings, std::move(topic)));
}

MenuNotice bonjourCard() {
    auto c = card("bonjour", "network", localized({"ネットワークでの|公開を|確かめてください"}),
                  localized({"avahi-daemon が|動いているか、|ファイアウォールの|設定で|mDNS が|"
                             "許可されているか|確かめてください。"}));
    // Here the announcement is Avahi's, and what can stop it from the desktop is the firewall.
    c.actions = {systemSettingsButton("firewall")};
    return c;
}

// Both details end in the same port request; blockAll only puts a request to stop blocking every
// connection in front of it. The ports come from the caller, so the card names the ones in use for
// this state.
MenuNotice firewallBanner(const FirewallState& firewall, StreamPorts ports) {
    auto c = card(
        "firewall", "lock.shield",
        localized({"ファイアウォールが、|Duvela への|接続を|止めています"}),
        firewall.blockAll == true
            ? localized({"ファイアウォールの|設定で、|すべての|接続を|止めるのを|やめ、|"}) +
                  openPortRequest(ports, firewall.zone)
            : localized({"ファイアウォールの|設定で、|"}) + openPortRequest(ports, firewall.zone));
    c.actions = {systemSettingsButton("firewall")};
    return c;
}

// One builder serves both stalls because the advice is the same. The id still differs, which keeps
// the two cards distinguishable.
MenuNotice captureStopped(bool encoder) {
    auto c = card(
        encoder ? "encoder" : "capture", "exclamationmark.triangle",
        encoder ? localized({"映像の|圧縮が|止まっています"})
                : localized({"画面の|取り込みが|止まっています"}),
        localized({"作り直しています。|続くときは、|「接続を切る」から|つなぎ直してください。"}));
    c.actions = {moreButton("stalls")};
    return c;
}

MenuNotice videoPathCard() {
    auto c = card(
        "videoPath", "exclamationmark.triangle", localized({"iPhone に|映像を|送れませんでした"}),
        localized({"ファイアウォールや|セキュリティの|アプリ、|VPN が、|Duvela の|映像の通信を|"
                   "止めていないか|確かめてください。"}));
    c.actions = {moreButton("firewall")};
    return c;
}

// There is no button to try again: the text asks the person to quit and open the program by hand,
// so closing the card is the one action it sets.
MenuNotice relaunchCard() {
    auto c =
        card("relaunch", "exclamationmark.triangle", localized({"Duvela を|開き直せませんでした"}),
             localized({"Duvela を|終了してから、|もう一度|開いてください。"}));
    c.close = PanelAction::of(K::closeRelaunchFailed);
    return c;
}

// What became of a move that failed. `file` adds the file a system error is about: the alert has
// the room for a path, the banner does not. (The trash's refusal is about the copy whose place the
// alert names anyway.)
std::string moveFailureHappened(const MoveFailureNote& note, bool file) {
    using F = MoveFailureNote::Kind;
    // Only these three kinds may add the file to the reason, and only when the caller asks for it.
    const bool systemError =
        note.kind == F::folder || note.kind == F::copy || note.kind == F::place;
    std::string why;
    // With reason "disk full" and file "/a/b", a folder failure gives "|（disk full：/a/b）" when
    // file is true and "|（disk full）" when it is false. An empty reason leaves why empty, even if
    // a file is known, so the sentences below close without empty brackets.
    if (!note.reason.empty()) {
        why = "|（" + esc(note.reason);
        if (file && systemError && !note.file.empty()) why += "：" + esc(note.file);
        why += "）";
    }
    switch (note.kind) {
        case F::folder:
            return localized({"「~/Applications」を|作れませんでした"}) + why + "。";
        case F::copy:
            return localized({"この Duvela を|「~/Applications」へ|コピーできませんでした"}) + why +
                   "。";
        case F::place:
            return localized({"コピーした Duvela を|「~/Applications」に|置けませんでした"}) + why +
                   "。";
        // The two verification kinds have fixed sentences and ignore why, even when the note
        // carries a reason.
        case F::copyNotVerified:
            return localized({"コピーした Duvela を|確かめられなかったため、|消しました。"});
        case F::installNotVerified:
            return localized(
                {"「~/Applications」の|Duvela を|確かめられなかったため、|開きませんでした。"});
        // Here and in the next case why lands in the middle of the sentence, so the part after it
        // starts with a comma and supplies the full stop itself.
        case F::trashRefused:
            return localized({"「~/Applications」の|Duvela を|ゴミ箱へ|移せなかったため"}) + why +
                   localized({"、|元の場所に|戻しました。"});
        case F::keptAside:
            return localized({"「~/Applications」の|Duvela を|ゴミ箱へ|移せず"}) + why +
                   localized({"、|元の場所にも|戻せなかったため、|隠した|名前で|残しました。"});
    }
    // Reached only by a kind without a case above. The callers would then show the advice with
    // nothing before it, so a new kind needs its own sentence in the switch.
    return {};
}

// What works from here: the move is offered again at the next start, and the copy the trash would
// not take is for the person to remove first.
std::string moveFailureAdvice(const MoveFailureNote& note) {
    switch (note.kind) {
        case MoveFailureNote::Kind::trashRefused:
            return localized(
                {"「~/Applications」の|Duvela を|削除してから、|Duvela を|終了し、|"
                 "もう一度|開いて|移してください。"});
        // The one case that does not ask for the move to be tried again: the person is sent to the
        // copy already in ~/Applications.
        case MoveFailureNote::Kind::keptAside:
            return localized(
                {"Duvela を|終了し、|「~/Applications」の|Duvela から|開いてください。"});
        default:
            return localized({"Duvela を|終了し、|もう一度|開いて|移してください。"});
    }
}

// What a copy in a read-only place cannot do, in every build: be opened at login.
std::string misplacedDetail(const ModelState& s) {
    // There are three stages: no failed move yet, a failure with a note that explains it, and a
    // failure flag without a note. The last one gets the text saying that the program was moved
    // but is still being opened from the read-only place.
    if (!s.moveToApplicationsFailed)
        return localized(
            {"読み取り専用の|場所から|開いているため、|「ログイン時に開く」を|選べません。"});
    if (const auto& note = s.moveToApplicationsFailure)
        return moveFailureHappened(*note, false) + "|" + moveFailureAdvice(*note);
    return localized(
        {"「~/Applications」へ|移したあとも、|読み取り専用の|場所から|開いています。|"
         "「~/Applications」の|Duvela から|開いてください。"});
}

MenuNotice misplacedBanner(const ModelState& s) {
    auto c = card("misplaced", "folder.badge.plus",
                  localized({"Duvela を|「~/Applications」へ|移してください"}), misplacedDetail(s));
    // Failure is tested before progress, so if both flags are set the button opens the folder and
    // does not offer the move again. While a move runs only the title changes; the action is the
    // same as before it started.
    if (s.moveToApplicationsFailed)
        c.actions = {button(localized({"「~/Applications」を開く"}), "folder",
                            PanelAction::of(K::openApplicationsFolder))};
    else if (s.movingToApplications)
        c.actions = {button(localized({"「~/Applications」へ移しています…"}), "folder.badge.plus",
                            PanelAction::of(K::moveToApplications))};
    else
        c.actions = {button(localized({"「~/Applications」へ移して開き直す"}), "folder.badge.plus",
                            PanelAction::of(K::moveToApplications))};
    return c;
}

PanelButton touchPermissionButton(const PanelInput& in) {
    // The action is a relaunch either way. The title mentions the update when one is postponed,
    // because relaunching then installs it too.
    if (in.state.pointerNeedsRelaunch) {
        return button(in.updater.postponedVersion ? localized({"更新を入れて開き直す"})
                                                  : localized({"開き直す"}),
                      "arrow.clockwise", PanelAction::of(K::relaunch));
    }
    // Posting needs the X server's XTest, which nothing here can grant: the button only looks
    // again.
    return button(localized({"確かめ直す"}), "hand.tap", PanelAction::of(K::requestPointerAccess));
}

// Title, detail and the first button all depend on pointerNeedsRelaunch, so the text and the
// button cannot disagree about whether a relaunch is what remains.
MenuNotice pointerBanner(const PanelInput& in) {
    const bool relaunch = in.state.pointerNeedsRelaunch;
    auto c = card(
        "pointer", "hand.tap",
        relaunch ? localized({"許可が|付きました。|Duvela を|開き直すと|使えます"})
                 : localized({"iPhone の|タッチで|操作するには、|X サーバーの|XTest が|必要です"}),
        relaunch
            ? localized({"iPhone は|一度切れて、|つなぎ直します。"})
            : localized({"この|X サーバーには|XTest の|拡張が|ありません。|XTest の|ある|"
                         "X サーバーで|Duvela を|開くと|使えます。"}) +
                  "|" +
                  localized({"タッチは|iPhone 用の|画面の|中だけに|届きます。|打った|文字は|記録に|"
                             "残しません。"}));
    c.close = PanelAction::of(K::dismissPointerNotice);
    c.actions = {touchPermissionButton(in), moreButton("touch")};
    return c;
}

MenuNotice otherReceiverBanner() {
    auto c = card("otherReceiver", "iphone.gen3", localized({"ほかの|iPhone が|待っています"}),
                  localized({"映せる|iPhone は|1 台だけです。|切り替えるには|「接続を切る」を|"
                             "押してください。"}));
    c.close = PanelAction::of(K::dismissOtherReceiverNotice);
    return c;
}

MenuNotice slowWiFiBanner(bool tethering, bool uncertain) {
    MenuNotice c;
    // Tethering is tested first: with both flags set, the card gives the advice about the iPhone's
    // own setting and not the hedged text about the Mac's Wi-Fi.
    if (tethering) {
        c = card(
            "slowWiFi", "wifi.exclamationmark", localized({"Wi-Fi が|2.4GHz です"}),
            localized({"映像が|遅れやすく|なります。|iPhone の|「互換性を優先」を|オフにすると|"
                       "安定します。"}));
    } else if (uncertain) {
        c = card("slowWiFi", "wifi.exclamationmark", localized({"Mac の|Wi-Fi が|2.4GHz です"}),
                 localized({"iPhone も|2.4GHz なら、|映像が|遅れやすく|なります。"}));
    } else {
        c = card(
            "slowWiFi", "wifi.exclamationmark", localized({"Wi-Fi が|2.4GHz です"}),
            localized({"映像が|遅れやすく|なります。|5GHz の|Wi-Fi に|つなぐと|安定します。"}));
    }
    c.actions = {moreButton("stalls")};
    return c;
}

MenuNotice congestedBanner() {
    auto c = card("congested", "wifi.exclamationmark", localized({"Wi-Fi が|混んでいます"}),
                  localized({"Mac を|有線 LAN に|つなぐと|安定します。"}));
    c.actions = {moreButton("stalls")};
    return c;
}

MenuNotice encoderBusyBanner() {
    auto c = card("encoderBusy", "gauge.with.dots.needle.67percent",
                  localized({"ほかのアプリの|処理で、|映像の|圧縮が|遅れています"}),
                  localized({"動画の|書き出しなどが|終わるまで、|iPhone に|届く|映像の|枚数が|"
                             "少なくなります。"}));
    c.actions = {moreButton("stalls")};
    return c;
}

// The detail warns that the iPhone is cut off briefly, since the button's short title does not say
// so and the setting changes from the card itself.
MenuNotice externalDisplayBanner() {
    auto c = card("externalDisplay", "display.trianglebadge.exclamationmark",
                  localized({"外部モニターが|不安定です"}),
                  localized({"「なめらかさを優先」を|オフにすると|直ることがあります|（iPhone は|"
                             "一度切れます）。"}));
    c.close = PanelAction::of(K::dismissExternalDisplayNotice);
    c.actions = {
        button(localized({"オフにする"}), "speedometer", PanelAction::of(K::turnOffSmoothMotion)),
        moreButton("external-display")};
    return c;
}

MenuNotice refusedNotLocalCard() {
    auto c =
        card("refusedNotLocal", "hand.raised", localized({"別の|ネットワークの|機器を|断りました"}),
             localized({"iPhone を、|この Mac と|同じ Wi-Fi に|つないでください。"}));
    c.actions = {moreButton("not-found")};
    return c;
}

MenuNotice refusedUnpairedCard() {
    return card("refusedUnpaired", "hand.raised", localized({"登録していない|機器を|断りました"}),
                localized({"心当たりが|無ければ、|何もしなくて|かまいません。|自分の|iPhone なら、|"
                           "「iPhone を追加」で|登録します。"}));
}

MenuNotice noNetworkNote() {
    auto c = card(
        "noNetwork", "wifi.slash", localized({"Wi-Fi に|つながっていません"}),
        localized({"「詳しい設定」の|「Wi-Fi が無い場所でも直接つなぐ」を|オンにすると、|登録した|"
                   "iPhone と|つなげます|（iPhone アプリ|1.1 以降）。"}));
    c.actions = {
        button(localized({"設定を開く"}), "gearshape", PanelAction::of(K::openMoreSettings))};
    return c;
}

// The title depends on the count and the detail on firstDevice, each on its own. A count of 3
// gives "新しい iPhone を|3 台|登録しました"; with firstDevice true it still gets the detail that points to
// the settings. A count below 2 names the device.
MenuNotice newDeviceBanner(const ModelState& s, const NewDeviceNotice& notice) {
    // back() on an empty vector is undefined, so without ids the lookup gets nullopt and has only
    // the notice's stored name to go on.
    const std::optional<std::string> newest =
        notice.ids.empty() ? std::nullopt : std::optional(notice.ids.back());
    const std::string label = esc(deviceLabel(s, newest, notice.name));
    std::string title;
    if (notice.count >= 2)
        title = fmt::format("新しい iPhone を|{} 台|登録しました", notice.count);
    else if (notice.firstDevice == true)
        title = "「" + label + "」を|登録しました";
    else
        title = "新しい|iPhone「" + label + "」を|登録しました";
    auto c = card(
        "newDevice", "iphone", std::move(title),
        notice.firstDevice == true
            ? localized({"登録した|iPhone は、|「設定」→|「登録した iPhone」で|確かめられます。"})
            : localized({"覚えが|なければ、|「登録した iPhone」で|消してください。"}));
    c.close = PanelAction::of(K::closeNewDevice);
    c.actions = {button(localized({"登録した iPhone"}), "iphone",
                        PanelAction::of(K::openDevicesFromNotice))};
    return c;
}

MenuNotice crashBanner() {
    auto c = card("crash", "exclamationmark.triangle.fill",
                  localized({"前回、|Duvela が|異常終了しました"}),
                  localized({"記録を添付して|報告していただくと、|直す手がかりに|なります。"}));
    c.tint = Duvela::warning;
    c.close = PanelAction::of(K::dismissCrash);
    c.actions = {button(localized({"報告する"}), std::nullopt, PanelAction::of(K::reportCrash))};
    c.pillActions = true;
    return c;
}

// Gives at most one card, or nullopt when no version is postponed or pending. A postponed version
// is tested first and hides a pending one.
std::optional<MenuNotice> updateNotice(const PanelInput& in) {
    if (in.updater.postponedVersion) {
        const std::string version = esc(*in.updater.postponedVersion);
        // The first part of the detail depends on the phase: when stopped it says how the install
        // can be started, otherwise what the install interrupts. The note about installing on quit
        // follows in both cases.
        auto c = card(
            "postponed", "arrow.down.circle",
            "iPhone への|表示を|終えたら、|" + version + " を|入れます",
            (in.state.phase.is(PhaseKind::stopped)
                 ? localized({"受け入れを|オンにするか、|「今すぐ入れる」で|入れます。"})
                 : localized({"入れると、|iPhone の|画面が|いったん消え、|ウインドウは|Mac "
                              "に|戻ります。"})) +
                "|" +
                localized(
                    {"Duvela "
                     "を|終了した|ときにも|入ります|（次に|開くと|新しい|バージョンです）。"}));
        c.actions = {button(localized({"今すぐ入れる"}), "arrow.down.circle",
                            PanelAction::of(K::installPostponedNow))};
        return c;
    }
    if (!in.updater.pendingVersion) return std::nullopt;
    const bool critical = in.updater.pendingCritical;
    // The policy decides whether installing would cut into use. Critical and in use shows subtitle
    // and warning; critical alone only the subtitle; in use alone only the warning; neither gives
    // the milder subtitle.
    const bool inUse = UpdateRelaunchPolicy::wouldInterrupt(in.state.phase.kind());
    auto c = card("update", "arrow.down.circle.fill",
                  "新しいバージョン|" + esc(*in.updater.pendingVersion));
    c.style = MenuNotice::Style::update;
    if (critical)
        c.subtitle = localized({"重要なアップデートです。早めに入れてください"});
    else if (!inUse)
        c.subtitle = localized({"変更点を見て、入れられます"});
    if (inUse)
        c.warning = localized(
            {"入れると、|iPhone の|画面が|いったん消え、|ウインドウは|Mac に|戻ります。"});
    c.actions = {
        button(localized({"アップデート"}), std::nullopt, PanelAction::of(K::checkForUpdate))};
    c.pillActions = true;
    return c;
}

// The title needs the escaped version, but the action takes it raw, because there it is a value to
// look up and not phrase-marked text.
MenuNotice updatedBanner(const std::string& version) {
    auto c = card("updated", "sparkles", esc(version) + " に|なりました");
    c.close = PanelAction::of(K::closeUpdated);
    c.actions = {button(localized({"変更点を見る"}), "list.bullet.rectangle",
                        PanelAction::of(K::openReleaseNotes, version))};
    return c;
}

// No close action is set: declining is a button of its own, so the answer reaches the model as
// notNowLogin.
MenuNotice loginCard() {
    auto c = card("login", "power", localized({"ログイン時に|開きますか？"}));
    c.actions = {button(localized({"ログイン時に開く"}), "power", PanelAction::of(K::openAtLogin)),
                 button(localized({"今はしない"}), std::nullopt, PanelAction::of(K::notNowLogin))};
    c.tooltip = localized({"トレイに|入るだけです。|あとから|「設定」で|変えられます。"});
    return c;
}

// The fallback name matters only to a caller without a volume; orderedNotices checks for one
// first. After a failed eject the error becomes the detail and the button stays, so the person can
// try again.
MenuNotice installerBanner(const ModelState& s) {
    const std::string name = s.installerVolume ? s.installerVolume->name : std::string("Duvela");
    auto c = card("installer", "eject", "ディスクイメージ「" + esc(name) + "」を|取り出せます");
    if (s.installerEjectError) c.detail = esc(*s.installerEjectError);
    c.close = PanelAction::of(K::closeInstaller);
    c.actions = {button(localized({"取り出す"}), "eject", PanelAction::of(K::ejectInstaller))};
    return c;
}

}  // namespace

// Unlike the other cards, this one carries its explanation in note and not in detail, and its
// symbol is empty.
MenuNotice removalNote() {
    auto c = card("removal", "", localized({"不具合の|報告を|作り終えるのを|待っています…"}));
    c.style = MenuNotice::Style::removal;
    c.note = localized({"作り終えたら、|Duvela を|削除して|終了します。"});
    c.actions = {
        button(localized({"削除をやめる"}), std::nullopt, PanelAction::of(K::cancelRemovalWait))};
    return c;
}

// No time counts as not recent. The limit is exclusive, so an age of exactly recentNoticeSeconds
// is already too old, while a time later than now gives a negative age and counts as recent.
// Nothing here runs on a timer: a card goes away when the list is built again with a later now.
bool isRecent(const std::optional<PanelInput::Date>& at, PanelInput::Date now) {
    if (!at) return false;
    return std::chrono::duration<double>(now - *at).count() < recentNoticeSeconds;
}

// Builders above call this before its definition, so its declaration has to stay in an included
// header.
PanelButton moreButton(std::string anchor) {
    return button(localized({"詳しく"}), "arrow.up.right", PanelAction::support(std::move(anchor)));
}

// The first notice is always visible, so a toggle makes sense only from two on. Four notices,
// folded, give "ほかの知らせ（3）". The early return also keeps count - 1 from wrapping round at zero. The
// action is left at its default, so the button itself does not say what a press does.
std::optional<PanelButton> noticeToggle(std::size_t count, bool expanded) {
    if (count < 2) return std::nullopt;
    if (expanded) return button(localized({"知らせをたたむ"}), "chevron.up", {});
    return button(fmt::format("ほかの知らせ（{}）", count - 1), "chevron.down", {});
}

// The order of the pushes is the order of the list, so moving a line changes which notice comes
// first.
std::vector<MenuNotice> orderedNotices(const PanelInput& in) {
    const ModelState& s = in.state;
    const EngineLive& live = s.live;
    const bool streaming = in.streaming();
    // Because env requires not streaming, cards about connecting and cards about a running stream
    // never share a list. Without screen capture and without a stream, both groups are silent.
    const bool env = !streaming && s.hasScreenCapture;
    // Built once and placed at one of two points below. pendingCritical picks the point, and the
    // two tests are opposites, so the card appears at most once. This also holds for a postponed
    // card, which moves up when the flag is set.
    const auto update = updateNotice(in);

    std::vector<MenuNotice> list;
    if (s.removalWaitingForReport) list.push_back(removalNote());
    // This desktop has no local-network permission: its notice never shows.
    if (env && !s.localNetworkDenied && s.accepting && live.bonjourMissing)
        list.push_back(bonjourCard());
    if (env && s.accepting && s.firewall.blocksIncoming())
        list.push_back(firewallBanner(s.firewall, streamPorts(s)));
    if (streaming && live.captureStoppedSince) list.push_back(captureStopped(false));
    // A stopped capture hides a stopped encoder, so only one of the two stall cards is shown at a
    // time.
    if (streaming && !live.captureStoppedSince && live.encoderStoppedSince)
        list.push_back(captureStopped(true));
    if (env && isRecent(live.videoPathFailedAt, in.now)) list.push_back(videoPathCard());
    if (s.relaunchFailed) list.push_back(relaunchCard());
    if (update && in.updater.pendingCritical) list.push_back(*update);
    if (s.runningFromMisplacedCopy) list.push_back(misplacedBanner(s));
    if (streaming && s.pointerNoticePending) list.push_back(pointerBanner(in));
    if (streaming && live.otherReceiverWaitingAt) list.push_back(otherReceiverBanner());
    if (streaming && live.slowWiFi)
        list.push_back(slowWiFiBanner(live.slowWiFiTethering, live.slowWiFiUncertain));
    // The 2.4GHz card takes precedence; congestion is reported only when that one is absent.
    if (streaming && !live.slowWiFi && live.wifiCongested) list.push_back(congestedBanner());
    if (streaming && live.encoderBusy) list.push_back(encoderBusyBanner());
    // This card is shown with or without a stream, as long as the screen can be captured.
    if (live.externalDisplayUnstableAt && s.hasScreenCapture)
        list.push_back(externalDisplayBanner());
    if (env && isRecent(live.refusedNotLocalAt, in.now)) list.push_back(refusedNotLocalCard());
    if (env && isRecent(live.refusedUnpairedAt, in.now)) list.push_back(refusedUnpairedCard());
    // The offer needs all of these: accepting and listening, no address to be reached at, and the
    // direct connection available but still off. Turning the setting on removes the card.
    if (env && s.directLinkOffered && s.accepting && s.phase.is(PhaseKind::listening) &&
        s.addresses.empty() && !s.directConnect)
        list.push_back(noNetworkNote());
    if (s.newDeviceNotice) list.push_back(newDeviceBanner(s, *s.newDeviceNotice));
    if (s.crashNotice) list.push_back(crashBanner());
    if (update && !in.updater.pendingCritical) list.push_back(*update);
    // News of the last update gives way while another version is pending; a postponed version
    // alone does not hide it.
    if (s.updatedToVersion && !in.updater.pendingVersion)
        list.push_back(updatedBanner(*s.updatedToVersion));
    if (in.showsLoginSuggestionInMenu) list.push_back(loginCard());
    // The offer to eject waits until the program no longer runs from a misplaced copy, so it never
    // stands beside the request to move.
    if (s.installerVolume && !s.runningFromMisplacedCopy) list.push_back(installerBanner(s));
    // This runs after every push, so builders can attach buttons without asking whether the action
    // is available. It removes buttons only: a card that loses them all keeps its text, and close
    // actions are not checked.
    for (auto& notice : list)
        std::erase_if(notice.actions, [&](const PanelButton& b) { return !in.offers(b.action); });
    return list;
}

// The sentences are made plain one by one, and the paths are joined in afterwards as they are.
// Passing the finished text through plainText would treat characters in a path as marks. Each
// optional place ends its own line, and the running copy always comes last.
MoveFailureAlert moveFailureAlert(const MoveFailureNote& note) {
    std::string places;
    if (note.previous) places += localized({"元の Duvela："}) + *note.previous + "\n";
    // Only keptAside leaves a copy under a hidden name, so the alert gives its path, without which
    // it would be hard to find.
    if (note.kind == MoveFailureNote::Kind::keptAside && !note.file.empty())
        places += localized({"「~/Applications」の Duvela："}) + note.file +
                  localized({"（この Duvela のコピー）"}) + "\n";
    places += localized({"この Duvela："}) + note.running;
    return {localized({"Duvela を「~/Applications」へ移せませんでした"}),
            PhraseText::plainText(moveFailureHappened(note, true)) + "\n\n" + places + "\n\n" +
                PhraseText::plainText(moveFailureAdvice(note))};
}

// With tcpPort 5000 and no udpPort the result is {5000, 5000}; with neither known, both are the
// default port. Equal ports then select the shorter sentence in openPortRequest.
StreamPorts streamPorts(const ModelState& state) {
    const std::uint16_t tcp = state.tcpPort.value_or(ManualAddress::defaultPort);
    // Until the video listener is bound it is taken to be where it asked to be, beside control.
    return {tcp, state.udpPort.value_or(tcp)};
}

// The zone is written twice, once as a name and once as the option's value, and each use is
// escaped. Without a zone the sentence starts directly with the ports.
std::string openPortRequest(StreamPorts ports, const std::optional<std::string>& zone) {
    // Opened anywhere else, the ports stay shut where the phone's packets are judged.
    const std::string where =
        zone ? fmt::format("{}{}{}{}{}", localized({"ゾーン「"}), esc(*zone),
                           localized({"」|（--zone="}), esc(*zone), localized({"）の|"}))
             : std::string();
    // Ports 5000 and 5000 give "ポート 5000 の|TCP と|UDP を|許可してください。", while 5000 and 5001 give "TCP
    // の|ポート 5000 と|UDP の|ポート 5001 を|許可してください。". Both protocols are named each time, as opening one
    // alone would not cover the other.
    if (ports.tcp == ports.udp)
        return fmt::format("{}{}{}{}", where, localized({"ポート "}), ports.tcp,
                           localized({" の|TCP と|UDP を|許可してください。"}));
    return fmt::format("{}{}{}{}{}{}", where, localized({"TCP の|ポート "}), ports.tcp,
                       localized({" と|UDP の|ポート "}), ports.udp,
                       localized({" を|許可してください。"}));
}

}  // namespace duvela::panel
