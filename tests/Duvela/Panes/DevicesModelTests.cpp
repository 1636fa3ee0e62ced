/*
 * Checks the rules behind the devices pane, the accept switch and the pair card without drawing a
 * widget. A test sets fields of a demo model through PaneRig, derives a pane or row model from
 * that state and compares its texts and flags; after a state change it derives the model anew. Row
 * states that can rename, remove or erase get their effects as callbacks, and Recorder turns those
 * into one list of strings, so both the calls and their order can be compared. The time offset is
 * passed in, which keeps the expected dates independent of the computer's own zone.
 */
#include <gtest/gtest.h>

#include "Duvela/Panes/Core/DevicesModel.h"
#include "DuvelaUI/Core/Graphemes.h"
#include "tests/Duvela/Panes/PaneFixtures.h"

namespace duvela::panes {
namespace {

using testing::PaneRig;

// 2026-03-05 14:07:00 UTC and 2026-11-20 00:30:00 UTC as seconds since 2001.
const ReferenceDate march{1772719620.0 - ReferenceDate::unixOffset};
// Half past midnight UTC lies just after a change of day: nine hours forward stays on the 20th,
// one hour back falls on the 19th.
const ReferenceDate november{1795134600.0 - ReferenceDate::unixOffset};

// The offset ignores the date it is given, so March and November both use 9 × 3600 = 32400 seconds
// and no summer time enters the expected texts.
DevicesPaneContext context(DateLanguage language) {
    DevicesPaneContext c;
    c.language = language;
    c.utcOffset = [](ReferenceDate) { return std::chrono::seconds(9 * 3600); };
    return c;
}

// Every device made here shares `march` as the date it was added; a `lastSeen` of nullopt stands
// for a phone that has not connected yet.
PairedDevice phone(std::string id, std::string name, std::optional<ReferenceDate> lastSeen) {
    PairedDevice d(std::move(id), std::move(name), "iPhone18,1", march, lastSeen);
    d.appVersion = "1.2";
    return d;
}

// The callbacks capture `this`, so a Recorder has to stay in place and outlive the actions it
// hands out. Repeated calls of `actions()` write to the same list.
struct Recorder {
    std::vector<std::string> calls;
    DeviceActions actions() {
        DeviceActions a;
        a.setNickname = [this](const std::string& id, const std::string& n) {
            calls.push_back("nick " + id + " " + n);
        };
        a.removeDevice = [this](const std::string& id) { calls.push_back("remove " + id); };
        a.rotatePairingKey = [this] { calls.push_back("rotate"); };
        return a;
    }
};

TEST(DeviceDates, BothLanguages) {
    struct Case {
        ReferenceDate date;
        DateLanguage language;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{march, DateLanguage::japanese, "3月5日 23:07"},
                                           {march, DateLanguage::english, "Mar 5, 11:07 PM"},
                                           {november, DateLanguage::japanese, "11月20日 9:30"},
                                           {november, DateLanguage::english, "Nov 20, 9:30 AM"}})
        EXPECT_EQ(deviceDateText(c.date, c.language, std::chrono::hours(9)), c.text);
    // The offset has to be added before the day is taken: 00:30 less one hour is 23:30 of the day
    // before.
    EXPECT_EQ(deviceDateText(november, DateLanguage::english, std::chrono::hours(-1)),
              "Nov 19, 11:30 PM");
    // 00:30 less twelve hours is 12:30, the hour that must stay 12 with PM instead of turning into
    // 0.
    EXPECT_EQ(deviceDateText(november, DateLanguage::english, std::chrono::hours(-12)),
              "Nov 19, 12:30 PM");
    // The first language in the list decides; a Japanese entry in second place changes nothing,
    // and an empty list gives English.
    EXPECT_EQ(dateLanguage({"ja-JP", "en"}), DateLanguage::japanese);
    EXPECT_EQ(dateLanguage({"en-US", "ja"}), DateLanguage::english);
    EXPECT_EQ(dateLanguage({}), DateLanguage::english);
}

TEST(DevicesPane, RowStatesAndDetailLines) {
    PaneRig rig;
    auto connectedPeer = ReceiverPeer();
    connectedPeer.deviceID = "b";
    // The three phones differ in what their rows depend on: "a" has a nickname and no connection
    // yet, "b" is the peer now streaming, and "c" has a nickname equal to its own name.
    rig.with(&ModelState::devices,
             std::vector<PairedDevice>{phone("a", "Aの iPhone", std::nullopt),
                                       phone("b", "B", november), phone("c", "C", november)})
        .with(&ModelState::deviceNicknames,
              std::map<std::string, std::string>{{"a", "<b>x</b>|y"}, {"c", "C"}})
        .with(&ModelState::phase, MacAppModel::Phase::streaming(connectedPeer));
    auto pane = DevicesPaneModel::of(*rig.model, context(DateLanguage::japanese));
    ASSERT_EQ(pane.rows.size(), 3u);
    const auto& a = pane.rows[0];
    EXPECT_EQ(a.displayName, "<b>x</b>|y");
    EXPECT_EQ(a.label, "<b>x</b>|y（Aの iPhone）");
    // A nickname hides the phone's own name, so that name gets a line of its own above the
    // connection line.
    EXPECT_EQ(a.detailLines,
              (std::vector<std::string>{"元の名前：Aの iPhone", "まだつないでいません"}));
    // In phrase text a bare bar separates phrases, so a bar inside a nickname is escaped to remain
    // a character. The label and the rename label are plain text and keep it as typed.
    EXPECT_EQ(a.removalQuestion, "「<b>x</b>\\|y（Aの iPhone）」の|登録を|消しますか？");
    EXPECT_EQ(a.renameLabel, "「<b>x</b>|y」の呼び名を変える");
    EXPECT_EQ(a.toolTip,
              "iPhone18,1\n追加 3月5日 23:07\niPhone の Duvela 1.2\n"
              "名前は、iPhone の Duvela の「設定」→「詳しい設定」→「この iPhone "
              "の名前」で変えられます。");
    const auto& b = pane.rows[1];
    EXPECT_TRUE(b.connected);
    // The current connection takes the place of the last one, although "b" does have a `lastSeen`
    // date.
    EXPECT_EQ(b.detailLines, (std::vector<std::string>{"今つながっています"}));
    EXPECT_TRUE(b.removalQuestion.ends_with("|今の接続も|切れます。"));
    const auto& c = pane.rows[2];
    // A nickname equal to the name adds nothing: no name in parentheses, and no line for the
    // original name.
    EXPECT_EQ(c.label, "C");
    EXPECT_EQ(c.detailLines, (std::vector<std::string>{"最後の接続 11月20日 9:30"}));
    // The language of the context reaches the date alone; the words around it stay Japanese.
    pane = DevicesPaneModel::of(*rig.model, context(DateLanguage::english));
    EXPECT_EQ(pane.rows[2].detailLines, (std::vector<std::string>{"最後の接続 Nov 20, 9:30 AM"}));

    // Lingering after a stream does not count as connected, so row "b" loses its mark.
    rig.with(&ModelState::phase, MacAppModel::Phase::lingering(MacAppModel::Date{}));
    EXPECT_FALSE(
        DevicesPaneModel::of(*rig.model, context(DateLanguage::japanese)).rows[1].connected);
}

TEST(DevicesPane, SharedKeyNoteOutsideDemoOnly) {
    PaneRig rig;
    rig.with(&ModelState::devices, std::vector<PairedDevice>{phone("a", "A", std::nullopt)});
    auto c = context(DateLanguage::japanese);
    // The set is present but empty, so "a" is not in it; in the rig's demo model the row still
    // carries no mark.
    c.linkKeyDevices = std::set<std::string>{};
    EXPECT_FALSE(DevicesPaneModel::of(*rig.model, c).rows[0].sharedKey);
}

TEST(Nickname, CapCountsUserPerceivedCharacters) {
    // Four emoji of 4 bytes and three joiners of 3 bytes make 25 bytes that a reader sees as one
    // character.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    std::string many;
    for (int i = 0; i < 40; ++i) many += family;
    const auto capped = capNickname(many);
    EXPECT_EQ(graphemes::split(capped).size(), 32u);
    // 32 × 25 = 800 bytes: the cut falls between whole families and leaves no broken sequence at
    // the end.
    EXPECT_EQ(capped.size(), family.size() * 32);
    EXPECT_EQ(capNickname(std::string(40, 'a')), std::string(32, 'a'));
    EXPECT_EQ(capNickname("short"), "short");
}

TEST(DeviceRow, EditingConfirmingAndRefusals) {
    Recorder rec;
    DeviceRowState row;
    ASSERT_TRUE(row.startEditing(std::string("old"), true));
    EXPECT_EQ(row.draft(), "old");
    // A row is in one mode at a time, so removal cannot be asked for while its name is being
    // edited, even when actions are allowed.
    EXPECT_FALSE(row.startConfirming(true));
    row.editDraft("new");
    row.cancel();
    EXPECT_TRUE(rec.calls.empty());
    ASSERT_TRUE(row.startEditing(std::nullopt, true));
    EXPECT_EQ(row.draft(), "");
    row.editDraft("<b>x</b>|y");
    // The draft reaches the callback exactly as typed, and saving brings the row back to normal,
    // which lets the confirmation below start.
    EXPECT_TRUE(row.save("a", rec.actions(), true));
    ASSERT_TRUE(row.startConfirming(true));
    EXPECT_TRUE(row.confirmRemoval("a", rec.actions(), true));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"nick a <b>x</b>|y", "remove a"}));
    EXPECT_EQ(row.mode(), DeviceRowState::Mode::normal);

    // While a removal of the application runs or it shuts down, nothing changes keys or names.
    EXPECT_FALSE(row.startEditing(std::nullopt, false));
    EXPECT_FALSE(row.startConfirming(false));
    ASSERT_TRUE(row.startConfirming(true));
    // Permission is asked again at the last step because it can be lost while the question is
    // open. The list stays at two calls.
    EXPECT_FALSE(row.confirmRemoval("a", rec.actions(), false));
    EXPECT_EQ(rec.calls.size(), 2u);

    RotatePairingRowState rotate;
    // Erasing needs the question first; without `ask` it is refused even when allowed.
    EXPECT_FALSE(rotate.eraseAll(rec.actions(), true));
    ASSERT_TRUE(rotate.ask(true));
    rotate.cancel();
    EXPECT_FALSE(rotate.confirming());
    ASSERT_TRUE(rotate.ask(true));
    // A refusal for lack of permission leaves the question open, so the next call succeeds without
    // asking again.
    EXPECT_FALSE(rotate.eraseAll(rec.actions(), false));
    EXPECT_TRUE(rotate.eraseAll(rec.actions(), true));
    EXPECT_EQ(rec.calls.back(), "rotate");
    EXPECT_FALSE(rotate.ask(false));

    PaneRig rig;
    EXPECT_TRUE(destructiveActionsAllowed(rig.state()));
    rig.with(&ModelState::removingDuvela, true);
    EXPECT_FALSE(
        DevicesPaneModel::of(*rig.model, context(DateLanguage::japanese)).destructiveEnabled);
}

TEST(AcceptAndPairCard, SwitchSubtitleAndForms) {
    PaneRig rig;
    const std::optional<std::string> noAdvertisedName;
    // A start that is still pending already shows the switch as on, though nothing is accepted
    // yet.
    rig.with(&ModelState::accepting, false)
        .with(&ModelState::acceptStartPending, true)
        .with(&ModelState::computerName, std::string("my|mac"))
        .with(&ModelState::advertisedName, noAdvertisedName);
    auto row = AcceptRowModel::of(rig.state());
    EXPECT_TRUE(row.isOn);
    // With no advertised name the computer's name is used, its bar escaped for phrase text.
    EXPECT_EQ(row.subtitle, "iPhone には|「my\\|mac」と|出ます");
    rig.with(&ModelState::advertisedName, std::optional<std::string>("Studio"));
    EXPECT_EQ(AcceptRowModel::of(rig.state()).subtitle, "iPhone には|「Studio」と|出ます");
    // The switch was on through the pending start alone, so turning it off has to end that as
    // well.
    flipAccepting(*rig.model, false, {});
    EXPECT_FALSE(AcceptRowModel::of(rig.state()).isOn);

    struct Case {
        std::optional<std::string> demo;
        bool pairedOnce;
        PairCardForm form;
    };
    // A demo scene's name outranks `pairedOnce`: "pairing-first" gives the first form to a paired
    // user, and "streaming" the compact one to a new user.
    for (const auto& c : std::vector<Case>{{std::nullopt, false, PairCardForm::first},
                                           {std::nullopt, true, PairCardForm::compact},
                                           {"pairing-first", true, PairCardForm::first},
                                           {"listening-first", false, PairCardForm::first},
                                           {"streaming", false, PairCardForm::compact}})
        EXPECT_EQ(pairCardForm(c.demo, c.pairedOnce), c.form);

    rig.with(&ModelState::showDevices, true).with(&ModelState::showSettings, true);
    openPairingFromDevices(*rig.model);
    EXPECT_TRUE(rig.state().showPairing);
    EXPECT_FALSE(rig.state().showDevices || rig.state().showSettings);
}

}  // namespace
}  // namespace duvela::panes
