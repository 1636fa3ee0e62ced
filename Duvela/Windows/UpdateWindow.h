// The updater's one window (`UpdateWindows` on Qt): black like every window of the application,
// rebuilt from `UpdateWindowView` on each state, brought to the front on each new step (not on the
// download's progress) and kept on its screen as its size changes. Closing it is "あとで"; a
// minimised window stays down and shows the latest state once restored.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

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
    void fill(const UpdateWindowState& state);
    UpdateWindowActions actions_;
    QPointer<QWidget> window_;
    std::optional<UpdateWindowState::Kind> shownKind_;
    // The latest state while the window was minimised.
    std::optional<UpdateWindowState> stale_;
};

}  // namespace duvela::windows
