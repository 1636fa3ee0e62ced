// Renders the panel of every demo scene that shows the main pane to a picture (build folder,
// "panel-pictures") for a developer to look at, and checks on each that no text is cut off and
// that the accessibility texts are the view models' texts.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>

#include <set>

#include "Duvela/Panel/Core/ConnectionChecksCard.h"
#include "Duvela/Panel/Core/DeviceCardModel.h"
#include "Duvela/Panel/Core/MainPaneModel.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "tests/Duvela/Panel/PanelRig.h"
#include "tests/support/qt/ReaderWalk.h"

namespace duvela::panel {
namespace {

std::string plain(const std::string& marked) {
    return PhraseText::plainText(marked);
}

// The texts the view models put on screen for this state, as accessibility reads them.
std::vector<std::string> expectedTexts(const PanelInput& in, bool expanded, bool showsAll) {
    std::vector<std::string> texts;
    const auto pane = mainPane(in);
    if (pane.showsPill) texts.push_back(pane.pill.label);
    if (pane.statusForm == MainPaneModel::StatusForm::device) {
        const auto card = deviceCard(in, *in.state.phase.peer());
        texts.push_back(card.nameLine);
        for (const auto& chip : chipRow(in, *in.state.phase.peer(), ChipRowPart::all, false))
            texts.push_back(chip.accessibilityLabel());
        if (card.batteryCriticalText) texts.push_back(plain(*card.batteryCriticalText));
    } else {
        const auto status = statusText(in);
        texts.push_back(status.headline);
        if (status.form == StatusTextModel::Form::phrase) texts.push_back(plain(status.detail));
        if (status.form == StatusTextModel::Form::routeLine) texts.push_back(status.routeText);
        if (status.form == StatusTextModel::Form::failure)
            texts.push_back(plain(status.failureMessage));
        if (status.form == StatusTextModel::Form::lingering) {
            if (status.leaveText) texts.push_back(plain(*status.leaveText));
            texts.push_back(status.countdownAccessibility.value_or(plain(status.lingerText)));
        }
    }
    const auto notices = orderedNotices(in);
    for (std::size_t i = 0; i < notices.size() && (i == 0 || expanded); ++i) {
        texts.push_back(plain(notices[i].title));
        if (notices[i].detail) texts.push_back(plain(*notices[i].detail));
    }
    if (pane.showsChecksCard) {
        const auto card = checksCard(in, showsAll);
        texts.push_back(card.title);
        texts.push_back(plain(card.note));
        for (const auto& row : card.rows) texts.push_back(row.title);
    }
    return texts;
}

// Every text widget has at least the height its text needs at its width, and shows all of it: a
// line cut with "…" counts as clipped.
std::vector<std::string> clippedTexts(QWidget& root) {
    std::vector<std::string> clipped;
    for (auto* phrase : root.findChildren<ui::PhraseTextWidget*>()) {
        if (!phrase->isVisible()) continue;
        if (phrase->heightForWidth(phrase->width()) > phrase->height())
            clipped.push_back(phrase->plainText().toStdString());
    }
    for (auto* label : root.findChildren<QLabel*>()) {
        if (!label->isVisible()) continue;
        const int needed =
            label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        // The device's name line asks for its whole width at full size and fits itself to less.
        const int wanted = label->objectName() == "deviceNameLine"
                               ? label->fontMetrics().horizontalAdvance(label->text())
                               : label->sizeHint().width();
        const bool tooNarrow = !label->wordWrap() && wanted > label->width();
        const QChar cutMark(0x2026);
        const bool cut =
            label->text().contains(cutMark) && !label->accessibleName().contains(cutMark);
        if (needed > label->height() || tooNarrow || cut)
            clipped.push_back(label->text().toStdString());
    }
    return clipped;
}

std::set<std::string> accessibleNames(QWidget& root) {
    std::set<std::string> names;
    for (auto* w : root.findChildren<QWidget*>())
        if (w->isVisible()) names.insert(w->accessibleName().toStdString());
    return names;
}

struct Shot {
    std::string scene;
    bool expand = false;
    bool checksAll = false;
    // A scene that opens another pane, shown on its main pane.
    bool mainPane = false;
};

TEST(PanelPictures, EveryMainPaneSceneRendersWholeAndSpeaksTheViewModelTexts) {
    const QString folder = DUVELA_PANEL_PICTURES_DIR;
    QDir().mkpath(folder);
    std::set<PhaseKind> phases;
    std::set<std::string> noticeIDs;
    bool permissionCard = false, deviceCard = false, checksCard = false;
    std::vector<Shot> shots;
    for (const auto name : DemoScenes::names()) shots.push_back({std::string(name)});
    shots.push_back({"notices-many", true});
    shots.push_back({"listening-checks", false, true});
    shots.push_back({"remove-waiting", false, false, true});
    int rendered = 0;
    for (const auto& shot : shots) {
        PanelRig rig(shot.scene);
        if (shot.mainPane) rig.model->set(&ModelState::showSettings, false);
        if (rig.panel->currentPane() != Pane::main) continue;
        rig.panel->show();
        rig.settle();
        if (shot.expand) {
            if (auto* toggle = rig.panel->content()->findChild<QAbstractButton*>("noticeToggle"))
                toggle->click();
        }
        if (shot.checksAll) {
            for (auto* b : rig.panel->content()->findChildren<QAbstractButton*>())
                if (b->accessibleName().startsWith("ほか ")) {
                    b->click();
                    break;
                }
        }
        rig.settle();
        const auto in = PanelInput::of(*rig.model, rig.model->now());
        const auto pane = mainPane(in);
        phases.insert(in.state.phase.kind());
        for (const auto& n : orderedNotices(in)) noticeIDs.insert(n.id);
        // A status that sends the person to the notices below has one there.
        if (statusText(in).detail.find("下の|知らせを") != std::string::npos) {
            EXPECT_FALSE(orderedNotices(in).empty()) << shot.scene;
        }
        permissionCard |= pane.statusForm == MainPaneModel::StatusForm::permission;
        deviceCard |= pane.statusForm == MainPaneModel::StatusForm::device;
        checksCard |= pane.showsChecksCard;

        QWidget& content = *rig.panel->content();
        EXPECT_EQ(content.width(), MenuPanel::panelWidth) << shot.scene;
        EXPECT_EQ(clippedTexts(content), std::vector<std::string>{}) << shot.scene;
        const auto names = accessibleNames(content);
        for (const auto& text :
             expectedTexts(in, rig.panel->noticesExpanded(), rig.panel->checksShowAll()))
            EXPECT_TRUE(names.contains(text)) << shot.scene << ": " << text;
        // A reader's walk of the panel: each part once, as what it is.
        const auto read = testing::readTree(*rig.panel);
        EXPECT_EQ(testing::readerFaults(read), std::vector<std::string>{})
            << shot.scene << "\n"
            << testing::readOut(read);

        for (const double scale : {1.0, 2.0}) {
            QImage image(content.size() * scale, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            image.fill(Qt::magenta);
            content.render(&image);
            // The dark scheme's black shows at the panel's edge, outside every card.
            EXPECT_EQ(image.pixelColor(static_cast<int>(4 * scale), image.height() / 2),
                      QColor(Qt::black))
                << shot.scene;
            std::string file = shot.scene + (shot.expand ? "-expanded" : "") +
                               (shot.checksAll ? "-all" : "") + (shot.mainPane ? "-main" : "");
            file += scale == 1.0 ? ".png" : "@2x.png";
            ASSERT_TRUE(image.save(folder + "/" + QString::fromStdString(file)));
        }
        ++rendered;
    }
    EXPECT_GE(rendered, 30);
    EXPECT_EQ(phases.size(), 6u);
    EXPECT_TRUE(permissionCard && deviceCard && checksCard);
    for (const auto* id :
         {"removal",     "firewall",  "videoPath",       "relaunch",        "misplaced",
          "crash",       "newDevice", "update",          "updated",         "installer",
          "login",       "postponed", "refusedNotLocal", "externalDisplay", "slowWiFi",
          "encoderBusy", "capture",   "pointer",         "otherReceiver",   "congested"})
        EXPECT_TRUE(noticeIDs.contains(id)) << id;
    // It would offer a direct link, which this host has not.
    EXPECT_FALSE(noticeIDs.contains("noNetwork"));
}

}  // namespace
}  // namespace duvela::panel
