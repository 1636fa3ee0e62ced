// The panes as Qt widgets. Each follows the model: on every change it is rebuilt from its view
// model, keeping only its own view state (a row's editor or question, the erase-all question).
// Operations that belong to other parts of the application arrive as function slots.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panes/Core/DevicesModel.h"

class QVBoxLayout;

namespace duvela::panes {

struct PaneActions {
    DeviceActions devices;
    std::function<void(bool on)> setLaunchAtLogin;
    std::function<void()> openLoginItemSettings;
    // Whether the help of the toggles starts unfolded (the demo scenes that show it).
    bool expandsSettings = false;
    DevicesPaneContext devicesContext;
};

class ModelPane : public QWidget {
    Q_OBJECT
  public:
    ModelPane(std::shared_ptr<MacAppModel> model, PaneActions actions, QWidget* parent = nullptr);
    ~ModelPane() override;
    MacAppModel& model() { return *model_; }
    void rebuild();

  protected:
    virtual QWidget* build() = 0;
    // Escape that no control took goes back, as the header's back button does.
    void keyPressEvent(QKeyEvent* event) override;
    std::shared_ptr<MacAppModel> model_;
    PaneActions actions_;

  private:
    std::optional<MacAppModel::SubscriptionID> subscription_;
    QVBoxLayout* layout_ = nullptr;
    QPointer<QWidget> content_;
    bool rebuildPosted_ = false;
};

class DisplaySettingsPaneWidget : public ModelPane {
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;
};

class SettingsPaneWidget : public ModelPane {
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;
};

class MoreSettingsPaneWidget : public ModelPane {
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;
};

class DevicesPaneWidget : public ModelPane {
  public:
    using ModelPane::ModelPane;
    std::map<std::string, DeviceRowState>& rowStates() { return rows_; }

  protected:
    QWidget* build() override;

  private:
    QWidget* deviceRow(const DeviceRowModel& row, bool allowed);
    std::map<std::string, DeviceRowState> rows_;
    RotateRowState rotate_;
    bool demoEditorOpened_ = false;
};

}  // namespace duvela::panes
