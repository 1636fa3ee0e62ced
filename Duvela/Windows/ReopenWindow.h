// The window that stands in for the tray icon when the user cannot see it: the whole menu panel
// with a short note under it. Made on first need, then only hidden and shown; while hidden it is
// no longer the panel's host window. The panel, note and frame fit the screen's work area; the
// panel scrolls what does not.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "Duvela/Windows/FramePlacement.h"

namespace duvela::windows {

// The panel with the note under it, 340 wide.
class ReopenMenuView : public QWidget {
    Q_OBJECT
  public:
    explicit ReopenMenuView(std::unique_ptr<QWidget> panel, QWidget* parent = nullptr);
    QWidget* panel() const { return panel_; }
    // The panel gets what the note leaves of `height`, scrolling beyond.
    void fitHeight(int height);

  private:
    QWidget* panel_;
    QWidget* note_;
};

class ReopenWindow : public QWidget {
    Q_OBJECT
  public:
    explicit ReopenWindow(std::unique_ptr<QWidget> panel);
    ReopenMenuView* view() const { return view_; }
    FramePlacement& placement() { return *placement_; }

  private:
    ReopenMenuView* view_;
    FramePlacement* placement_;
};

}  // namespace duvela::windows
