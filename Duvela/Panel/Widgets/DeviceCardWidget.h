// The connected phone's card in the menu panel, built from its view model like the other pieces
// (PanelPieces.h), which it is made of.
#pragma once

#include <QPointer>

#include <string>
#include <vector>

#include "Duvela/Panel/Widgets/PanelPieces.h"

class QMenu;
class QVBoxLayout;

namespace duvela::panel {

class DeviceNameLine;

// The connected phone's card. It takes new values in place (the statistics every second, the
// buttons' titles and actions), so its menu, its info popover and a press on its buttons outlive
// them; only a part appearing or going (paused, a problem mark, a battery note) builds it anew.
class DeviceCardWidget : public ui::GlassCard {
    Q_OBJECT
  public:
    DeviceCardWidget(const DeviceCardModel& card, const PanelInput& input, const ReceiverPeer& peer,
                     double width, Dispatch dispatch);
    ~DeviceCardWidget() override;
    // False: the card's shape differs and it must be built anew.
    bool take(const DeviceCardModel& card, const PanelInput& input, const ReceiverPeer& peer);
    QMenu* menu() const { return menu_; }
    // The info popover, toggled by its button; none while closed.
    QWidget* infoPopover() const { return popover_; }

    // The chips of the row's three arrangements: the card's other value.
    static std::vector<std::vector<ChipModel>> chipModels(const PanelInput& input,
                                                          const ReceiverPeer& peer);

  private:
    double chipsWidth() const;
    void showButtons();
    void toggleInfo();

    DeviceCardModel model_;
    std::vector<std::vector<ChipModel>> chips_;
    double width_;
    Dispatch dispatch_;
    QVBoxLayout* nameColumn_ = nullptr;
    QWidget* chipsHolder_ = nullptr;
    DeviceNameLine* name_ = nullptr;
    QAbstractButton* info_ = nullptr;
    SymbolWidget* infoMark_ = nullptr;
    QMenu* menu_ = nullptr;
    QPointer<QLabel> latency_;
    QPointer<QLabel> resolution_;
    QPointer<QLabel> rate_;
    ui::MacSymbolButton* pause_ = nullptr;
    QAbstractButton* disconnect_ = nullptr;
    QPointer<QWidget> popover_;
    std::vector<std::string> popoverLines_;
};

}  // namespace duvela::panel
