// The panel under the menu-bar icon: a frameless popup 340 wide on black that shows one pane at a
// time, chosen by the router from the model's flags. The main pane is built here; the other panes
// plug in with `registerPane`, and the main pane's rows that belong to them (the accept switch,
// the display settings row, the pairing card) with `registerMainPart`. Rebuilt from the view
// models on every model change; the view-local states (notices expanded, all checks listed,
// failure detail open) live as long as the main pane stays shown.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "Duvela/Panel/Core/PanelDispatcher.h"
#include "Duvela/Panel/Core/PanelInput.h"
#include "Duvela/Panel/Core/PanelRouter.h"
#include "Platform/Runtime/Queue.h"

class QVBoxLayout;

namespace duvela::ui {
class PhraseTextWidget;
}

namespace duvela::panel {

class MenuPanel;
class ScreenFittingScroll;

// The window that hosts the visible panel; empty while no panel shows.
QWidget* menuPanelWindow();

class MenuPanel : public QWidget {
    Q_OBJECT
  public:
    static constexpr int panelWidth = 340;
    enum class MainPart { acceptRow, displaySettingsRow, pairCard };
    using Factory = std::function<QWidget*(MenuPanel&)>;

    MenuPanel(std::shared_ptr<MacAppModel> model, PanelEffects effects, QWidget* parent = nullptr);
    ~MenuPanel() override;

    void registerPane(Pane pane, Factory factory);
    void registerMainPart(MainPart part, Factory factory);
    Pane currentPane() const { return pane_; }
    PanelDispatcher& dispatcher() { return dispatcher_; }
    MacAppModel& model() { return *model_; }
    // Reduced motion: the picture does not animate.
    void setReduceMotion(bool reduce);
    // The content, as tall as it needs (no scrolling): what the pictures and tests look at.
    QWidget* content() const { return content_; }
    // The scroll container around the content, at most `heightLimit` tall.
    ScreenFittingScroll* scroll() const { return scroll_; }
    // The demo run's screen height, which replaces the real screen's.
    void setDemoScreenHeight(std::optional<double> height);
    double heightLimit() const;
    void rebuild();

    bool noticesExpanded() const { return noticesExpanded_; }
    bool checksShowAll() const { return checksShowAll_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QWidget* buildMainPane();
    void addNoticeArea(QVBoxLayout* layout, const PanelInput& input, bool gapAbove);
    void addStatusSection(QVBoxLayout* layout, const PanelInput& input);
    void addPart(QVBoxLayout* layout, MainPart part, int spaceAbove);
    void updateCountdown();
    void restartCountdown(bool runs);
    PanelInput input() const;

    std::shared_ptr<MacAppModel> model_;
    PanelDispatcher dispatcher_;
    std::optional<MacAppModel::SubscriptionID> subscription_;
    std::map<Pane, Factory> panes_;
    std::map<MainPart, Factory> parts_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
    ScreenFittingScroll* scroll_ = nullptr;
    std::optional<double> demoScreenHeight_;
    Pane pane_ = Pane::main;
    bool reduceMotion_ = false;
    bool noticesExpanded_ = false;
    // The fold the last build showed, and the one to move to its new state once shown.
    bool noticesShown_ = false;
    QPointer<QWidget> noticesFold_;
    // The picture's widths as last built: a new one moves on from them.
    std::optional<std::pair<double, double>> heroSizes_;
    bool checksShowAll_ = false;
    bool failureDetailShown_ = false;
    QPointer<ui::PhraseTextWidget> countdown_;
    platform::Timer countdownTimer_;
};

}  // namespace duvela::panel
