// The small widgets the menu panel is made of: plain and phrase-marked texts, symbols, the status
// pill, the filled pill button, chips, notice cards, the checks card, the permission card and the
// failure actions. Each is built from its view model and sends its actions to one callback; none
// reads the model. The device card has a file of its own (DeviceCardWidget.h).
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

#include "Duvela/Panel/Core/ConnectionChecksCard.h"
#include "Duvela/Panel/Core/DeviceCardModel.h"
#include "Duvela/Panel/Core/Notices.h"
#include "Duvela/Panel/Core/StatusModels.h"
#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"

class QMenu;
class QVBoxLayout;

namespace duvela::panel {

using Dispatch = std::function<void(const PanelAction&)>;

// Outside text never becomes markup: labels are plain, tooltips are escaped.
QLabel* plainLabel(const std::string& text, double size, ui::FontWeight weight, const Color& color,
                   bool wrap = false);
ui::PhraseTextWidget* phraseLabel(const std::string& marked, double lineSpacing, double size,
                                  ui::FontWeight weight, const Color& color);
void setPlainToolTip(QWidget* widget, const std::string& text);

// A text that wraps at its width and claims the height of all its lines: a label's own size hint
// guesses a width of its own, and a column sized from it gives a long text too little height, so
// the next part is drawn over its last lines.
class WrappingLabel : public QLabel {
    Q_OBJECT
  public:
    explicit WrappingLabel(const QString& text, QWidget* parent = nullptr);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void keepFullHeight();
};

// One line cut with "…" when the width is short (at its end, or in the middle where the end is
// what tells); the accessible name keeps the whole text.
class OneLineLabel : public QLabel {
    Q_OBJECT
  public:
    OneLineLabel(const std::string& text, double size, ui::FontWeight weight, const Color& color,
                 Qt::TextElideMode cut = Qt::ElideRight);
    void setFullText(const std::string& text);
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QString full_;
    Qt::TextElideMode cut_;
};

class SymbolWidget : public QWidget {
    Q_OBJECT
  public:
    SymbolWidget(std::string name, double size, ui::FontWeight weight, const Color& color,
                 QSize box, QWidget* parent = nullptr);
    void setName(std::string name);
    const std::string& name() const { return name_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::string name_;
    double size_;
    ui::FontWeight weight_;
    QColor color_;
};

// A text or glass button for a view model button.
ui::MacSymbolButton* panelButton(const PanelButton& button, ui::MacSymbolButton::Style style,
                                 const Dispatch& dispatch);

// The light capsule with a black title ("アップデート", "報告する").
class FilledPillButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit FilledPillButton(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

class StatusPillWidget : public QWidget {
    Q_OBJECT
  public:
    explicit StatusPillWidget(StatusPillModel pill, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    const StatusPillModel& pill() const { return pill_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    StatusPillModel pill_;
};

class MiniChipWidget : public QAbstractButton {
    Q_OBJECT
  public:
    explicit MiniChipWidget(ChipModel chip, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    const ChipModel& chip() const { return chip_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    ChipModel chip_;
};

// The chips of one row in the first arrangement that fits `available`.
QWidget* chipRowWidget(const PanelInput& input, const ReceiverPeer& peer, double available,
                       const Dispatch& dispatch);

QWidget* noticeCardWidget(const MenuNotice& notice, double width, const Dispatch& dispatch);

QWidget* connectionChecksCardWidget(const ConnectionChecksCard& card, const Dispatch& dispatch,
                                    const std::function<void()>& toggleShowsAll);

QWidget* permissionCardWidget(const PermissionCardModel& card, const Dispatch& dispatch);

// The primary button beside the two text buttons when they fit `width`, else above them.
QWidget* failureActionsWidget(const FailureActionsModel& actions, double width,
                              const Dispatch& dispatch);

}  // namespace duvela::panel
