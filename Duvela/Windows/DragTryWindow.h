// The drag-try window as Qt shows it: a titled window that keeps the window manager's frame,
// black content 320 wide, moved by dragging its background. Its content switches from the
// invitation to drag it back to the congratulation with the first-setup choices when its state
// turns done. Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "Duvela/Windows/DragTry.h"

class QVBoxLayout;

namespace duvela::windows {

class DragTryView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int viewWidth = 320;

    // `model` may be null: the done state then shows no choices.
    DragTryView(std::shared_ptr<DragTryState> state, PhoneSide side,
                std::shared_ptr<MacAppModel> model, std::function<void()> onClose,
                QWidget* parent = nullptr);
    ~DragTryView() override;

    // The height the content needs at its width.
    int fittingHeight() const;
    const std::shared_ptr<DragTryState>& state() const { return state_; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    // What the content shows besides the state; rebuilt only when it changes.
    using Shown = std::tuple<bool, std::vector<TextSizePreference>, std::vector<bool>,
                             std::vector<bool>, bool>;
    Shown shown() const;
    void rebuild();
    QWidget* build();

    std::shared_ptr<DragTryState> state_;
    PhoneSide side_;
    // Weak: the model holds the hooks that hold this window.
    std::weak_ptr<MacAppModel> model_;
    std::function<void()> onClose_;
    std::optional<MacAppModel::SubscriptionID> subscription_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
    std::optional<Shown> builtFor_;
};

class DragTryQtWindow : public QWidget {
    Q_OBJECT
  public:
    DragTryQtWindow(DragTryView* view, std::function<void()> onClose,
                    std::function<void()> onScreenChanged);
    DragTryView* view() const { return view_; }
    // The window's size for its content's current height.
    void fitContent();
    // Once let go: nothing in the window reaches its controller any more.
    void forgetController();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    DragTryView* view_;
    std::function<void()> onClose_;
    std::function<void()> onScreenChanged_;
    bool screenFollowed_ = false;
};

// The controller's side of a Qt drag-try window; letting go of it hides the window for good.
class QtDragTryWindow final : public DragTryWindow {
  public:
    explicit QtDragTryWindow(DragTryQtWindow* window) : window_(window) {}
    ~QtDragTryWindow() override;
    std::pair<double, double> fittingSize() const override;
    RectValue frame() const override;
    void showAt(double x, double y) override;
    void fitContent() override;
    DragTryQtWindow* widget() const { return window_.data(); }

  private:
    QPointer<DragTryQtWindow> window_;
};

// The content of a demo run's window for "drag-try" and "drag-try-done" (side right, no close
// action); none for every other scene.
std::unique_ptr<QWidget> dragTryDemoContent(std::string_view scene,
                                            std::shared_ptr<MacAppModel> model);

}  // namespace duvela::windows
