// A pane as the panel shows it, for the panes' tests: built from a demo scene's model on the
// manual queue, with the program's hand-offs recorded, on the panel's black and as wide as the
// panel; its pictures saved in the build folder, and a check that no text of it is cut.
#pragma once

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

namespace duvela::panes {

// A QR code of `text` as the panes take it: one grey pixel a module, as the pairing flow encodes
// it.
inline std::optional<QImage> codeImage(const std::string& text) {
    const auto code = PairingQRImage::make(text, 188);
    if (!code) return std::nullopt;
    QImage image(code->modules, code->modules, QImage::Format_Grayscale8);
    for (int y = 0; y < code->modules; ++y)
        for (int x = 0; x < code->modules; ++x)
            image.scanLine(y)[x] = code->isDark(x * code->scale, y * code->scale) ? 0 : 255;
    return image;
}

inline constexpr int panelWidth = 340;

inline std::shared_ptr<MacAppModel> sceneModel(
    const std::string& scene, const std::shared_ptr<platform::ManualMainQueue>& main) {
    MacAppModel::Services services;
    services.main = main;
    services.settings = std::make_shared<platform::MemorySettingsStore>();
    services.system.loginItemStatus = [] { return LoginItemStatus::notRegistered; };
    auto model = MacAppModel::make(std::move(services), scene);
    DemoScenes::apply(scene, *model);
    main->runUntilIdle();
    return model;
}

// A pane on the panel's black, as wide as the panel.
struct Shown {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<MacAppModel> model;
    std::unique_ptr<ModelPane> pane;
    std::vector<std::string> calls;

    ~Shown() { ui::DuvelaShareLink::setHandler({}); }

    template <class Pane>
    static std::unique_ptr<Shown> make(const std::string& scene, PaneActions actions = {}) {
        auto shown = std::make_unique<Shown>();
        shown->model = sceneModel(scene, shown->main);
        actions.expandsSettings = scene == "settings-more-expanded";
        actions.devicesContext.utcOffset = [](ReferenceDate) { return std::chrono::hours(9); };
        auto* raw = shown.get();
        actions.devices.setNickname = [raw](const std::string& id, const std::string& name) {
            raw->calls.push_back("nick " + id + " " + name);
        };
        actions.devices.removeDevice = [raw](const std::string& id) {
            raw->calls.push_back("remove " + id);
        };
        actions.devices.rotatePairingKey = [raw] { raw->calls.push_back("rotate"); };
        if (!actions.pairing.facts)
            actions.pairing.facts = [scene] {
                return PairingFacts{!scene.ends_with("-hidden"), false, true, false};
            };
        // The code a demo shows: its ticket, encoded as the pairing flow encodes it.
        actions.pairing.qrImage = [] {
            const PairingTicket ticket(std::string(DemoData::pairingID()), "MacBook Pro",
                                       DemoData::pairingToken(), {"192.168.1.20"}, 47124);
            return codeImage(ticket.url());
        };
        actions.pairing.openScreen = [raw](const std::string& v) {
            raw->calls.push_back("open " + v);
        };
        actions.pairing.closeScreen = [raw](const std::string& v) {
            raw->calls.push_back("close " + v);
        };
        actions.support.siteURL = "https://duvela.example/";
        actions.support.versionText = "バージョン 1.4 (140)";
        if (!actions.support.shareQRImage)
            actions.support.shareQRImage = [] { return codeImage("https://duvela.example/"); };
        actions.support.confirmRemoval = [raw] { raw->calls.push_back("confirm removal"); };
        // The hand-offs the program gives: a control without its hand-off is not shown.
        if (!actions.support.openLicenses)
            actions.support.openLicenses = [raw] { raw->calls.push_back("licenses"); };
        if (!actions.report.reveal)
            actions.report.reveal = [raw](const std::filesystem::path& file) {
                raw->calls.push_back("reveal " + file.string());
            };
        if (!actions.report.saveCopy)
            actions.report.saveCopy = [raw](const std::filesystem::path& file) {
                raw->calls.push_back("save " + file.string());
            };
        ui::DuvelaShareLink::setHandler(
            [raw](const ui::ShareItem&, QWidget*) { raw->calls.push_back("share"); });
        shown->pane = std::make_unique<Pane>(shown->model, actions);
        shown->pane->rebuild();
        shown->layout();
        return shown;
    }
    // Texts claim their full height once they know their width: settle in a few rounds, shown
    // as the panel would show it.
    void layout(int width = panelWidth) {
        QPalette palette = pane->palette();
        palette.setColor(QPalette::Window, Qt::black);
        pane->setPalette(palette);
        pane->setAutoFillBackground(true);
        pane->setFixedWidth(width);
        pane->show();
        // The height for this width: adjustSize would take the height for the width the pane
        // would like, which a pane held narrower than that does not have.
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::processEvents();
            pane->resize(width, pane->hasHeightForWidth() ? pane->heightForWidth(width)
                                                          : pane->sizeHint().height());
        }
    }
    template <class W = QWidget>
    W* find(const QString& name) const {
        return pane->findChild<W*>(name);
    }
    QAbstractButton* button(const QString& accessible) const {
        for (auto* b : pane->findChildren<QAbstractButton*>())
            if (b->isVisible() && (b->accessibleName() == accessible || b->text() == accessible))
                return b;
        return nullptr;
    }
};

inline void save(QWidget& widget, const std::string& name) {
    QDir().mkpath(DUVELA_PANES_PICTURES_DIR);
    QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::black);
    widget.render(&image);
    ASSERT_TRUE(
        image.save(QString(DUVELA_PANES_PICTURES_DIR "/") + QString::fromStdString(name) + ".png"));
}

// The pane with its open popover as they stand on the screen, on a grey desktop so that the
// popover's edge shows.
inline void saveWithPopover(QWidget& pane, QWidget& popover, const std::string& name) {
    QDir().mkpath(DUVELA_PANES_PICTURES_DIR);
    const QRect paneFrame(pane.mapToGlobal(QPoint()), pane.size());
    const QRect popoverFrame(popover.mapToGlobal(QPoint()), popover.size());
    const QRect all = paneFrame.united(popoverFrame).adjusted(-12, -12, 12, 12);
    QImage image(all.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(QColor(0x55, 0x55, 0x5a));
    pane.render(&image, paneFrame.topLeft() - all.topLeft());
    popover.render(&image, popoverFrame.topLeft() - all.topLeft());
    ASSERT_TRUE(
        image.save(QString(DUVELA_PANES_PICTURES_DIR "/") + QString::fromStdString(name) + ".png"));
}

// Every shown one-line label fits its width and every wrapped text its height.
inline void expectNothingCut(const QWidget& root, const std::string& scene) {
    for (const auto* label : root.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << scene << ": " << label->text().toStdString();
        } else {
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width() + 1)
                << scene << ": " << label->text().toStdString();
        }
        EXPECT_LE(label->mapTo(&root, QPoint(label->width(), 0)).x(), root.width())
            << scene << ": " << label->text().toStdString();
    }
    for (const auto* text : root.findChildren<ui::PhraseTextWidget*>()) {
        if (!text->isVisible()) continue;
        EXPECT_GE(text->height(), text->heightForWidth(text->width()))
            << scene << ": " << text->plainText().toStdString();
        // Read in order: what follows a phrase that wraps inside itself starts below it.
        const auto placed = text->layoutAt(text->width());
        for (std::size_t i = 1; i < placed.size(); ++i) {
            if (!placed[i - 1].wrapsInside) continue;
            EXPECT_GE(placed[i].rect.top(), placed[i - 1].rect.bottom())
                << scene << ": " << placed[i].phrase.toStdString();
        }
    }
}

}  // namespace duvela::panes
