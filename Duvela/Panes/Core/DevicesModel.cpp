/*
 * Turns the model's state into ready-to-show text and flags for the registered phones and the
 * accept switch, and holds the small state machines behind renaming, removing and erasing. The
 * pane and accept-row models are snapshots, built anew on each call. The row states persist
 * between calls: starting, saving and confirming need the caller's `allowed` flag, and their
 * effects leave through function slots. An empty slot there skips the effect, but the transition
 * still happens.
 */
#include "Duvela/Panes/Core/DevicesModel.h"

#include <cstdio>
#include <ctime>

#include "Duvela/Panes/Core/SettingsModels.h"
#include "DuvelaUI/Core/Graphemes.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/PhraseText.h"

namespace duvela::panes {
namespace {

// Picks one to four bytes by the size of the code point: the first byte carries the length mark
// and the top bits, each later one 0x80 plus six bits. U+3042 is below 0x10000 and becomes E3 81
// 82; U+1F600 takes the last branch and becomes F0 9F 98 80.
std::string utf8(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Matches by id, so two phones with the same name stay apart; a phase without a peer connects no
// row.
bool connectedNow(const ModelState& state, const std::string& id) {
    const ReceiverPeer* peer = state.phase.peer();
    return peer && peer->deviceID == id;
}

}  // namespace

// Only the front entry counts, and only its prefix: "ja-JP" gives Japanese, while "en-US" followed
// by "ja" gives English, as does an empty list.
DateLanguage dateLanguage(const std::vector<std::string>& preferredLanguages) {
    if (!preferredLanguages.empty() && preferredLanguages.front().starts_with("ja"))
        return DateLanguage::japanese;
    return DateLanguage::english;
}

// Asks for the offset at the given date, not at present, so a summer date keeps its summer time
// when shown in winter. Adding `unixOffset` moves the date to the 1970 epoch that localtime_r
// expects.
std::chrono::seconds localUTCOffset(ReferenceDate date) {
    const auto unix = static_cast<std::time_t>(date.seconds + ReferenceDate::unixOffset);
    std::tm local{};
    localtime_r(&unix, &local);
    return std::chrono::seconds(local.tm_gmtoff);
}

std::string deviceDateText(ReferenceDate date, DateLanguage language,
                           std::chrono::seconds utcOffset) {
    // The offset is added first and gmtime_r then splits the sum without applying a zone, so the
    // machine's own zone has no say: 23:30 UTC with nine hours added reads 8:30 on the next day.
    const auto unix = static_cast<std::time_t>(date.seconds + ReferenceDate::unixOffset) +
                      static_cast<std::time_t>(utcOffset.count());
    std::tm t{};
    gmtime_r(&unix, &t);
    if (language == DateLanguage::japanese) {
        char text[64];
        std::snprintf(text, sizeof text, "%d月%d日 %d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_hour,
                      t.tm_min);
        return text;
    }
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Midnight and noon both leave remainder 0 and must read 12: hour 0 gives 12 AM, 12 gives 12
    // PM, 13 gives 1 PM.
    const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    char text[64];
    std::snprintf(text, sizeof text, "%s %d, %d:%02d %s", months[t.tm_mon], t.tm_mday, hour12,
                  t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
    return text;
}

// A draft within the limit comes back byte for byte; a longer one is rebuilt from its first whole
// characters, so no joined emoji is cut in the middle.
std::string capNickname(const std::string& draft) {
    const auto characters = graphemes::split(draft);
    if (characters.size() <= nicknameLimit) return draft;
    std::string out;
    for (std::size_t i = 0; i < nicknameLimit; ++i) out += utf8(characters[i]);
    return out;
}

bool destructiveActionsAllowed(const ModelState& state) {
    return !state.removingDuvela && !state.acceptGate.shuttingDown;
}

std::optional<std::string> nicknameOf(const ModelState& state, const std::string& id) {
    const auto found = state.deviceNicknames.find(id);
    if (found == state.deviceNicknames.end()) return std::nullopt;
    return found->second;
}

DevicesPaneModel DevicesPaneModel::of(const MacAppModel& model, const DevicesPaneContext& context) {
    const auto& state = model.state();
    DevicesPaneModel pane;
    pane.destructiveEnabled = destructiveActionsAllowed(state);
    for (const auto& device : listedDevices(state)) {
        DeviceRowModel row;
        row.id = device.id;
        row.name = device.name;
        row.nickname = nicknameOf(state, device.id);
        row.displayName = row.nickname ? *row.nickname : device.name;
        // A nickname equal to the phone's own name counts as no difference. For the name "iPhone"
        // and the nickname "Work" the label holds both, and the original name also gets a detail
        // line.
        const bool differs = row.nickname && *row.nickname != device.name;
        row.label = differs ? *row.nickname + localized({"（"}) + device.name + localized({"）"})
                            : device.name;
        row.connected = connectedNow(state, device.id);
        row.viewOnly = device.isViewOnly();
        // An absent list leaves this false, but a present and empty one marks every row outside a
        // demo.
        row.sharedKey = !model.isDemo() && context.linkKeyDevices &&
                        !context.linkKeyDevices->contains(device.id);
        // The offset is looked up for each date, as the two dates of a row may lie on either side
        // of a clock change.
        const auto date = [&](ReferenceDate d) {
            return deviceDateText(d, context.language, context.utcOffset(d));
        };
        if (differs) row.detailLines.push_back(localized({"元の名前："}) + device.name);
        // Exactly one of these lines is added; a live connection takes precedence over the stored
        // last date.
        if (row.connected)
            row.detailLines.push_back(localized({"今つながっています"}));
        else if (!device.lastSeen)
            row.detailLines.push_back(localized({"まだつないでいません"}));
        else
            row.detailLines.push_back(localized({"最後の接続 "}) + date(*device.lastSeen));
        std::vector<std::string> tip;
        if (device.model) tip.push_back(*device.model);
        tip.push_back(localized({"追加 "}) + date(device.addedAt));
        if (device.appVersion) tip.push_back(localized({"iPhone の Duvela "}) + *device.appVersion);
        tip.push_back(
            localized({"名前は、iPhone の Duvela の「設定」→「詳しい設定」→「この iPhone "
                       "の名前」で変えられます。"}));
        for (std::size_t i = 0; i < tip.size(); ++i) row.toolTip += (i ? "\n" : "") + tip[i];
        row.renameLabel = localized({"「"}) + row.displayName + localized({"」の呼び名を変える"});
        row.removeLabel = localized({"「"}) + row.displayName + localized({"」の登録を消す"});
        row.viewOnlyLabel = localized({"「"}) + row.displayName + localized({"」は表示だけ"});
        // Bars in this text mark phrases, so the name is escaped to keep it from adding marks of
        // its own. The button labels are plain and take it as it is.
        row.removalQuestion = localized({"「"}) + PhraseText::escapeOutsideText(row.label) +
                              localized({"」の|登録を|消しますか？"});
        if (row.connected) row.removalQuestion += localized({"|今の接続も|切れます。"});
        row.confirmRemoveLabel = localized({"「"}) + row.label + localized({"」の登録を消す"});
        pane.rows.push_back(std::move(row));
    }
    return pane;
}

// Starts only from the normal mode, so an open removal question cannot turn into the editor. The
// draft is seeded anew each time, which discards what a cancelled edit left behind.
bool DeviceRowState::startEditing(const std::optional<std::string>& nickname, bool allowed) {
    if (!allowed || mode_ != Mode::normal) return false;
    draft_ = nickname.value_or("");
    mode_ = Mode::editing;
    return true;
}

void DeviceRowState::editDraft(const std::string& text) {
    draft_ = capNickname(text);
}

// A refusal keeps both mode and draft, so the same text can be saved once it is allowed. An empty
// draft is handed on too.
bool DeviceRowState::save(const std::string& id, const DeviceActions& actions, bool allowed) {
    if (mode_ != Mode::editing) return false;
    if (!allowed) return false;
    if (actions.setNickname) actions.setNickname(id, draft_);
    mode_ = Mode::normal;
    return true;
}

void DeviceRowState::cancel() {
    mode_ = Mode::normal;
}

bool DeviceRowState::startConfirming(bool allowed) {
    if (!allowed || mode_ != Mode::normal) return false;
    mode_ = Mode::confirming;
    return true;
}

// The mode returns to normal before the slot runs, so a second call, even from within the slot, is
// refused.
bool DeviceRowState::confirmRemoval(const std::string& id, const DeviceActions& actions,
                                    bool allowed) {
    if (mode_ != Mode::confirming || !allowed) return false;
    mode_ = Mode::normal;
    if (actions.removeDevice) actions.removeDevice(id);
    return true;
}

bool RotatePairingRowState::ask(bool allowed) {
    if (!allowed) return false;
    confirming_ = true;
    return true;
}

// As with a single removal, the question is closed before the slot runs, so one confirmation
// erases once.
bool RotatePairingRowState::eraseAll(const DeviceActions& actions, bool allowed) {
    if (!confirming_ || !allowed) return false;
    confirming_ = false;
    if (actions.rotatePairingKey) actions.rotatePairingKey();
    return true;
}

// A pending start already shows as on, so the switch does not drop back while accepting is being
// started. Only a shutdown disables it.
AcceptRowModel AcceptRowModel::of(const ModelState& state) {
    AcceptRowModel row;
    row.isOn = state.accepting || state.acceptStartPending;
    row.enabled = !state.acceptGate.shuttingDown;
    const std::string name = state.advertisedName ? *state.advertisedName : state.computerName;
    row.subtitle = localized({"iPhone には|「"}) + PhraseText::escapeOutsideText(name) +
                   localized({"」と|出ます"});
    return row;
}

// A start left pending could otherwise still turn accepting on after the switch went off. The
// slot, when set, replaces the model's own call.
void flipAccepting(MacAppModel& model, bool on, const DeviceActions& actions) {
    model.cancelPendingAcceptStart();
    if (actions.setAccepting)
        actions.setAccepting(on);
    else
        model.startAccepting(on, "macStopped");
}

// A demo's name overrides the pairing history: "listening-first" gives the first form even when a
// phone has been paired, and an unlisted name gives the compact one.
PairCardForm pairCardForm(const std::optional<std::string>& demo, bool hasPairedOnce) {
    if (!demo) return hasPairedOnce ? PairCardForm::compact : PairCardForm::first;
    return *demo == "pairing-first" || *demo == "listening-first" ? PairCardForm::first
                                                                  : PairCardForm::compact;
}

// Both other panes are switched off before pairing is switched on, so the flags are not turned on
// over one another.
void openPairingFromDevices(MacAppModel& model) {
    model.set(&ModelState::showDevices, false);
    model.set(&ModelState::showSettings, false);
    model.set(&ModelState::showPairing, true);
}

void openPairing(MacAppModel& model) {
    if (!model.state().showPairing) model.set(&ModelState::showPairing, true);
}

}  // namespace duvela::panes
