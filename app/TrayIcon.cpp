#include "app/TrayIcon.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScreen>

#include "DuvelaUI/Widgets/MenuBarIcon.h"
#include "Platform/Desktop/LinuxTrayColors.h"

namespace duvela {

TrayIcon::TrayIcon(std::shared_ptr<MacAppModel> model, PanelMaker makePanel)
    : model_(std::move(model)), makePanel_(std::move(makePanel)) {
    connect(&tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    openPanel();
            });
    ink_ = trayInk();
    subscription_ = model_->subscribe([this] { refresh(); });
    refresh();
    // Without a tray nothing shows; Qt puts the icon in once a tray appears.
    tray_.show();
}

TrayIcon::~TrayIcon() {
    if (subscription_) model_->unsubscribe(*subscription_);
    delete panel_.data();
}

bool TrayIcon::available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon TrayIcon::icon(int iconState, bool attention, const QColor& ink) {
    QIcon icon;
    for (const double scale : {1.0, 2.0}) {
        QImage image = ui::menuBarIconImage(iconState, attention, scale);
        QPainter tint(&image);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(image.rect(), ink);
        tint.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    // One colour with alpha: a tray that recolours its icons may still tint it its own way.
    icon.setIsMask(true);
    return icon;
}

QColor TrayIcon::trayInk() {
    if (const auto ink = platform::trayForegroundColour(""))
        return QColor(ink->red, ink->green, ink->blue);
    return QGuiApplication::palette().color(QPalette::WindowText);
}

void TrayIcon::refresh() {
    const auto label = MenuBarLabel::of(*model_);
    if (shownOnce_ && label == label_) return;
    shownOnce_ = true;
    label_ = label;
    tray_.setIcon(icon(label_.iconState, label_.attention, ink_));
    // The tray's item has no name of its own: screen readers read its tooltip.
    tray_.setToolTip(QString::fromStdString(label_.accessibilityText));
}

QScreen* TrayIcon::placePanel() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect iconPlace = tray_.geometry();
    if (auto* at = iconPlace.isEmpty() ? nullptr : QGuiApplication::screenAt(iconPlace.center()))
        screen = at;
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
    panel_->placeAt(iconPlace, area);
    return screen;
}

void TrayIcon::openPanel() {
    if (panel_ && panel_->isVisible()) {
        panel_->close();
        return;
    }
    delete panel_.data();
    auto made = makePanel_();
    if (!made) return;
    panel_ = made.release();
    panel_->setAttribute(Qt::WA_DeleteOnClose);
    QScreen* screen = placePanel();
    // The open panel follows its screen: a new resolution, or a panel or tray that comes or goes
    // (the tray's icon moving with it), places it again at the icon, within the new work area.
    if (screen) {
        const auto follow = [this] {
            if (panel_) placePanel();
        };
        connect(screen, &QScreen::geometryChanged, panel_, follow);
        connect(screen, &QScreen::availableGeometryChanged, panel_, follow);
    }
    panel_->show();
    // The keys start on the panel itself, not on a part: the first Tab goes to its first part.
    panel_->setFocus(Qt::OtherFocusReason);
    panel_->activateWindow();
    if (panelOpened) panelOpened();
}

}  // namespace duvela
