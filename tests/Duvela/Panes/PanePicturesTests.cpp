// The panes as a person and a reader meet them: pictures of every pane in the demo scenes that
// show it (build folder), no text cut, and what a screen reader reads.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Model/DemoData.h"
#include "Duvela/Pairing/PairingQRCode.h"
#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "Duvela/Panes/Core/SettingsModels.h"
#include "Duvela/Panes/Widgets/PaneWidgets.h"
#include "DuvelaProtocol/PairingTicket.h"
#include "DuvelaUI/Core/Graphemes.h"
#include "DuvelaUI/Widgets/DuvelaShareLink.h"
#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"
#include "DuvelaUI/Widgets/ProgressSpinner.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/Duvela/Panes/PaneFixtures.h"
#include "tests/Duvela/Panes/ShownPane.h"
#include "tests/support/qt/ReaderWalk.h"

namespace duvela::panes {
namespace {

// Each case builds a pane from a demo scene, brings it into the wanted state, saves its picture
// and then checks the same widget for cut text and for what a reader hears. A new state of a pane
// therefore needs just one more row in the table.
TEST(PanePictures, EveryPaneInItsScenes) {
    // `picture` is kept apart from `scene` because several cases start from one scene and would
    // otherwise overwrite each other's file. `then` runs on the finished pane, so it can set model
    // fields or press buttons as a person would.
    struct Case {
        std::string scene;
        std::string picture;
        std::function<std::unique_ptr<Shown>(const std::string&)> make;
        std::function<void(Shown&)> then;
    };
    // Shown::make is a template over the widget type; wrapping each instance in a lambda gives the
    // table one common function type.
    const auto display = [](const std::string& s) {
        return Shown::make<DisplaySettingsPaneWidget>(s);
    };
    const auto settings = [](const std::string& s) { return Shown::make<SettingsPaneWidget>(s); };
    const auto more = [](const std::string& s) { return Shown::make<MoreSettingsPaneWidget>(s); };
    const auto devices = [](const std::string& s) { return Shown::make<DevicesPaneWidget>(s); };
    const auto pairing = [](const std::string& s) { return Shown::make<PairingPaneWidget>(s); };
    // No code yet, nor an address to make one of.
    const auto preparing = [](const std::string& s) {
        PaneActions actions;
        // The facts alone do not lead to the preparing state: an unavailable pairing ranks ahead
        // of it, so the table's row also sets `pairingUnavailable` to false.
        actions.pairing.facts = [] { return PairingFacts{}; };
        return Shown::make<PairingPaneWidget>(s, actions);
    };
    const auto report = [](const std::string& s) { return Shown::make<ReportPaneWidget>(s); };
    const auto support = [](const std::string& s) { return Shown::make<SupportPaneWidget>(s); };
    // A step that does nothing, since calling an empty std::function in the loop would throw.
    const auto nothing = [](Shown&) {};
    // Every row gets a pane and model of its own from `make`, so a change made by one `then` does
    // not reach the next row, even with the same scene.
    const std::vector<Case> cases = {
        {"display-settings", "display-settings", display, nothing},
        {"display-settings-streaming", "display-settings-streaming", display, nothing},
        {"display-settings-reduced", "display-settings-reduced", display, nothing},
        {"settings", "settings-touch-on", settings, nothing},
        {"settings", "settings-touch-off", settings,
         [](Shown& s) { s.model->set(&ModelState::acceptTouchInput, false); }},
        {"settings-pointer-needed", "settings-pointer-needed", settings, nothing},
        {"settings-more", "settings-more", more, nothing},
        {"settings-more-expanded", "settings-more-expanded", more, nothing},
        {"devices-empty", "devices-empty", devices, nothing},
        {"devices", "devices-two", devices, nothing},
        {"devices-nickname-edit", "devices-editing", devices, nothing},
        {"devices", "devices-confirming", devices,
         [](Shown& s) {
             // The button is looked up by the label the pane model derives, so the case does not
             // depend on the names in the demo data. This first click opens the question; the
             // removal itself would take a second step.
             s.button(QString::fromStdString(
                          DevicesPaneModel::of(*s.model, {}).rows.front().removeLabel))
                 ->click();
         }},
        {"devices", "devices-confirming-long-nickname", devices,
         [](Shown& s) {
             // `first` refers into the model's state, so its id is copied into the new map before
             // `set` is called, and the reference is not used after that.
             const auto& first = s.model->state().devices.front();
             s.model->set(&ModelState::deviceNicknames,
                          std::map<std::string, std::string>{
                              {first.id, "abcdefghijklmnopqrstuvwxyz012345"}});
             // Looked up after the nickname is set, so that the label matches the row as it now
             // stands. The nickname has 26 letters and 6 digits, 32 characters in all: the longest
             // that capNickname lets through, and without a space to break at.
             s.button(QString::fromStdString(
                          DevicesPaneModel::of(*s.model, {}).rows.front().removeLabel))
                 ->click();
         }},
        {"devices", "devices-connected", devices,
         [](Shown& s) {
             // A row counts as connected when the peer's device id equals its own, so the id is
             // taken from the first device of the scene.
             ReceiverPeer peer;
             peer.clientName = "iPhone";
             peer.deviceID = s.model->state().devices.front().id;
             s.model->set(&ModelState::phase, ModelState::Phase::streaming(peer));
         }},
        {"devices", "devices-view-only", devices,
         [](Shown& s) {
             // The state is read-only and fields are replaced whole: the list is copied, changed
             // and set again, which also tells the pane about it.
             auto list = s.model->state().devices;
             list.front().viewOnly = true;
             s.model->set(&ModelState::devices, list);
         }},
        {"pairing", "pairing-qr", pairing, nothing},
        {"pairing-hidden", "pairing-hidden", pairing, nothing},
        {"pairing-expired", "pairing-expired", pairing, nothing},
        {"pairing-registered", "pairing-registered", pairing, nothing},
        {"pairing-unavailable", "pairing-unavailable", pairing, nothing},
        {"pairing", "pairing-accepting-off", pairing,
         [](Shown& s) {
             // Both fields have to be false, because a start still pending would count as
             // accepting and show another state.
             s.model->set(&ModelState::accepting, false);
             s.model->set(&ModelState::acceptStartPending, false);
         }},
        {"pairing", "pairing-preparing", preparing,
         [](Shown& s) { s.model->set(&ModelState::pairingUnavailable, false); }},
        {"report", "report", report, nothing},
        {"report-ready", "report-ready", report, nothing},
        {"report-contents", "report-contents", report, nothing},
        {"report-copy-saved", "report-copy-saved", report, nothing},
        {"report", "report-building", report,
         [](Shown& s) {
             // The value is replaced whole, so nothing of an earlier report remains while this one
             // is being built.
             s.model->set(&ModelState::reportState, ReportState{ReportState::Building{}});
         }},
        {"report", "report-failed", report,
         [](Shown& s) {
             s.model->set(&ModelState::reportState,
                          ReportState{ReportState::Failed{"zip を作れませんでした（空き容量）"}});
         }},
        {"report-ready", "report-file-not-shown", report,
         [](Shown& s) {
             // The scene must already hold a finished report, or std::get throws. Changing a copy
             // of it keeps the scene's file and other details, so the picture differs only in the
             // two fields below.
             auto ready = std::get<ReportState::Ready>(s.model->state().reportState.value);
             ready.mailOpened = false;
             ready.fileShown = ReportState::Shown::notShown;
             s.model->set(&ModelState::reportState, ReportState{ready});
         }},
        // The file manager had not answered: nothing is said of the showing.
        {"report-ready", "report-file-no-answer", report,
         [](Shown& s) {
             // The same report as in the case before with a different answer: `noAnswer` is kept
             // apart from `notShown`, so that silence is not reported as a failure.
             auto ready = std::get<ReportState::Ready>(s.model->state().reportState.value);
             ready.mailOpened = false;
             ready.fileShown = ReportState::Shown::noAnswer;
             s.model->set(&ModelState::reportState, ReportState{ready});
         }},
        // A copy that failed: the system's words and the place the person chose.
        {"report-ready", "report-copy-failed", report,
         [](Shown& s) {
             // The copy has a state of its own beside the report's: the report stays ready while
             // its copy has failed. The long path also tests how the pane wraps text that has no
             // spaces.
             s.model->set(&ModelState::reportCopy,
                          ReportCopyState{ReportCopyState::Failed{
                              "ファイルまたはフォルダが見つかりません（/home/demo/書類/報告/"
                              "Duvela-Mac-report-20260927-2150.zip）"}});
         }},
        // Shown by nothing when it was made, and again by nothing when the button asked: the
        // folder a report is really made in, said once.
        {"report-ready", "report-file-not-shown-twice", report,
         [](Shown& s) {
             // Three things have to agree here: the report's place, the failed showing at its
             // making and the folder noted after the button was pressed.
             auto ready = std::get<ReportState::Ready>(s.model->state().reportState.value);
             // The right side is worked out before the assignment, so the scene's file name is
             // kept and only the folder in front of it changes.
             ready.url =
                 "/home/yamada-hanako/.local/state/duvela/reports/" + ready.url.filename().string();
             ready.mailOpened = false;
             ready.fileShown = ReportState::Shown::notShown;
             s.model->set(&ModelState::reportState, ReportState{ready});
             // Taken from the changed url, so both messages speak of one folder and the pane can
             // name it a single time.
             s.model->set(&ModelState::reportNotShown,
                          std::optional<std::filesystem::path>(ready.url.parent_path()));
         }},
        {"report-copy-saved", "report-copy-not-shown", report,
         [](Shown& s) {
             // Here the folder is that of the saved copy, not the one the report was made in.
             s.model->set(&ModelState::reportNotShown,
                          std::optional<std::filesystem::path>("/home/demo/Documents"));
         }},
        {"settings-support", "support", support, nothing},
        {"settings-support", "support-log-not-shown", support,
         [](Shown& s) {
             // The run log has a field of its own, so a log folder that could not be shown does
             // not touch the report's messages.
             s.model->set(&ModelState::runLogNotShown, std::optional<std::filesystem::path>(
                                                           "/home/demo/.local/state/duvela/logs"));
         }},
        {"settings-support", "support-removing", support,
         [](Shown& s) { s.model->set(&ModelState::removingDuvela, true); }},
        {"devices", "devices-erase-confirming", devices,
         [](Shown& s) { s.button("すべての登録を消す")->click(); }},
    };
    // The checks in this loop are not fatal: one faulty pane is reported under its picture's name
    // and the remaining ones are still drawn and checked.
    for (const auto& c : cases) {
        auto shown = c.make(c.scene);
        c.then(*shown);
        // The change made by `then` can alter texts and heights, so the layout comes after it; the
        // picture and the check for cut text both depend on the final sizes.
        shown->layout();
        save(*shown->pane, c.picture);
        expectNothingCut(*shown->pane, c.picture);
        // A reader's walk of the pane: each part once, as what it is.
        const auto read = testing::readTree(*shown->pane);
        // Comparing with an empty list prints the faults themselves on failure, and the whole walk
        // is added to show where they stand.
        EXPECT_EQ(testing::readerFaults(read), std::vector<std::string>{})
            << c.picture << "\n"
            << testing::readOut(read);
    }
}

// The settings pane as a reader walks it: its section titles are headings, a link row is one
// button named by its title and the status it shows, a switch row's help is its description in
// plain words until it unfolds, and then it is read where it shows, once.
TEST(ScreenReaders, SettingsReadAsHeadingsOneButtonRowsAndPlainHelp) {
    auto shown = Shown::make<SettingsPaneWidget>("settings");
    const auto read = testing::readTree(*shown->pane);
    for (const char* heading : {"表示", "操作", "一般"})
        EXPECT_NE(testing::findRead(read, "heading", heading), nullptr) << heading;
    // The details at the end of two link rows come from the model, so the expected names follow
    // the demo's values: title, one space, status.
    const auto pane = SettingsPaneModel::of(shown->model->state());
    for (const std::string& row :
         {std::string("詳しい設定"), std::string("サポート"),
          "iPhone の画面 " + pane.displayLinkDetail, "登録した iPhone " + pane.devicesLinkDetail}) {
        const auto* button = testing::findRead(read, "push button", row);
        // Fatal, because the next check goes through this pointer; the message lists what was read
        // so that a changed name is easy to find.
        ASSERT_NE(button, nullptr) << row << "\n" << testing::readOut(read);
        // With children, a reader would come to the title and the status again after hearing both
        // in the button's name.
        EXPECT_TRUE(button->children.empty()) << row;
    }

    auto* smooth = shown->button("なめらかさを優先");
    ASSERT_NE(smooth, nullptr);
    // The description belongs to the row around the switch, not to the switch itself, and the help
    // text is found below the same parent.
    auto* row = smooth->parentWidget();
    // The stored phrase text carries marks for line breaks; they are removed here because a reader
    // should get plain words.
    const auto help = PhraseText::plainText(
        row->findChild<ui::PhraseTextWidget*>("toggleHelp")->phraseText().text);
    // Asked anew at each call, since the description changes as the help unfolds and folds.
    const auto description = [&] {
        return QAccessible::queryAccessibleInterface(row)
            ->text(QAccessible::Description)
            .toStdString();
    };
    EXPECT_EQ(description(), help);
    shown->button("「なめらかさを優先」の詳しい説明")->click();
    // Work queued by the click has to run before the row is asked again, or the old description
    // could still be there.
    QCoreApplication::processEvents();
    // Unfolded help is read as text of its own, so the description must be empty or a reader would
    // say the same words twice. The walk below checks the unfolded pane as a whole.
    EXPECT_EQ(description(), "");
    EXPECT_EQ(testing::readerFaults(testing::readTree(*shown->pane)), std::vector<std::string>{});
    // Folding the help hides its text, so the description has to come back with the same words.
    shown->button("「なめらかさを優先」の詳しい説明")->click();
    EXPECT_EQ(description(), help);
}

// A pop-up list reads as the value chosen in it; the title beside it labels it, so that a reader
// says what the list sets.
TEST(ScreenReaders, APopUpListIsLabelledByItsTitle) {
    auto shown = Shown::make<MoreSettingsPaneWidget>("settings-more");
    auto* menu = shown->find<QComboBox>("lingerMenu");
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> labels;
    // `relations` gives pairs of an object and its relation to the list; the names of the
    // labelling objects are collected.
    for (const auto& [label, relation] :
         QAccessible::queryAccessibleInterface(menu)->relations(QAccessible::Label))
        labels.push_back(label->text(QAccessible::Name).toStdString());
    // The whole list is compared, so a missing title fails and so does a second label, which would
    // make a reader say more than the setting's name.
    EXPECT_EQ(labels, std::vector<std::string>{"画面を残す時間"});
}

}  // namespace
}  // namespace duvela::panes
