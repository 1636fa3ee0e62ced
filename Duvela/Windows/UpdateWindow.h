// The updater's one window (`UpdateWindows` on Qt): black like every window of the application,
// rebuilt from `UpdateWindowView` on each state and brought to the front. Closing it is "あとで".
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

#include "Duvela/Support/UpdateWindows.h"
#include "Duvela/Windows/UpdateWindowModel.h"

namespace duvela::windows {

// The window's content for one state; a demo shows it in its own window.
class UpdateView : public QWidget {
    Q_OBJECT
  public:
    UpdateView(const UpdateWindowState& state, const UpdateWindowActions& actions,
               QWidget* parent = nullptr);
};

class QtUpdateWindows final : public UpdateWindows {
  public:
    QtUpdateWindows();
    ~QtUpdateWindows() override;
    void show(const UpdateWindowState& state) override;
    void close() override;
    void setActions(UpdateWindowActions actions) override;
    QWidget* window() const { return window_.data(); }

  private:
    UpdateWindowActions actions_;
    QPointer<QWidget> window_;
};

}  // namespace duvela::windows
