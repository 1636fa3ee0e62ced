// The icon in the tray: the picture for the model's state and attention, the spoken label as its
// tooltip, and the menu panel as a popup at the icon on a click (top-right of the screen when the
// tray does not tell where the icon is). Follows the model on every change.
#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSystemTrayIcon>

class QScreen;

#include <functional>
#include <memory>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Shell/MenuBarLabel.h"

namespace duvela {

class TrayIcon : public QObject {
    Q_OBJECT
  public:
    using PanelMaker = std::function<std::unique_ptr<panel::MenuPanel>()>;

    TrayIcon(std::shared_ptr<MacAppModel> model, PanelMaker makePanel);
    ~TrayIcon() override;

    // Whether the desktop has a tray; without one the icon is never shown.
    static bool available();
    // The tray's picture for a state and attention, at 1x and 2x, drawn in `ink`.
    static QIcon icon(int iconState, bool attention, const QColor& ink = Qt::black);
    // The ink for this desktop's tray: the colour the tray asks for, else the desktop's text
    // colour, so the icon reads on a dark panel and on a light one.
    static QColor trayInk();

    const MenuBarLabel& label() const { return label_; }
    void openPanel();
    panel::MenuPanel* panel() const { return panel_.data(); }
    // Runs each time a click has opened the panel.
    std::function<void()> panelOpened;

  private:
    void refresh();
    // Places the panel at the icon on the work area of the icon's screen; that screen.
    QScreen* placePanel();

    std::shared_ptr<MacAppModel> model_;
    PanelMaker makePanel_;
    QSystemTrayIcon tray_;
    MenuBarLabel label_;
    bool shownOnce_ = false;
    QColor ink_;
    std::optional<MacAppModel::SubscriptionID> subscription_;
    QPointer<panel::MenuPanel> panel_;
};

}  // namespace duvela
