// The Qt pieces every settings-like pane is built from: the header with its back button (Escape
// presses it), titled setting blocks, option tiles with their glyphs, link rows, toggles with
// their unfolding help, sections on a glass card and the dividers between rows. Each takes
// values and callbacks; none reads the model.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QMargins>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Duvela/Panes/Core/PaneKit.h"
#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Fonts.h"

class QVBoxLayout;

namespace duvela::panes {

// Plain text only: a name from outside never becomes markup.
QLabel* plainLabel(const std::string& text, double size, ui::FontWeight weight, const Color& color,
                   bool wrap = false);
QWidget* phraseLabel(const std::string& marked, double lineSpacing, double size,
                     ui::FontWeight weight, const Color& color);
// The tooltip shows the text as it is.
void setPlainToolTip(QWidget* widget, const std::string& text);

// A symbol drawn in a box, optionally on a rounded square.
class SymbolBox : public QWidget {
    Q_OBJECT
  public:
    SymbolBox(std::string name, double size, ui::FontWeight weight, const Color& color, QSize box,
              double plateRadius = 0, QWidget* parent = nullptr);
    void setSymbol(std::string name);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::string name_;
    double size_;
    ui::FontWeight weight_;
    QColor color_;
    double plateRadius_;
};

// A small switch; its accessible name is the setting's title.
class SwitchButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit SwitchButton(const std::string& label, bool mini = false, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool mini_;
};

class PaneHeader : public QWidget {
    Q_OBJECT
  public:
    PaneHeader(const std::string& title, std::function<void()> back, QWidget* parent = nullptr);
    QAbstractButton* backButton() const { return back_; }

  private:
    QAbstractButton* back_;
};

QWidget* settingBlock(const std::string& title, const std::optional<std::string>& trailing,
                      const std::string& detail, QWidget* content);

// The drawing at the top of a tile.
using GlyphPainter = std::function<void(QPainter&, const QRectF&, const QColor&, bool on)>;
GlyphPainter levelBarsGlyph(int level);
GlyphPainter placementGlyph(std::optional<PhonePlacement> placement);
GlyphPainter textGlyph(const std::string& text, double points);

QWidget* optionTilesRow(const std::vector<OptionTile>& tiles,
                        const std::vector<GlyphPainter>& glyphs,
                        const std::function<void(std::size_t)>& select);

QWidget* settingsLinkRow(const std::string& symbol, const std::string& title,
                         const std::vector<std::string>& details, bool grouped,
                         const std::string& trailing, std::function<void()> action);

// A row whose title stands over a one-line detail that shrinks a little before it is cut.
QWidget* stackedLinkRow(const std::string& symbol, const std::string& title,
                        const std::string& detail, const std::string& trailing,
                        std::function<void()> action);

// The titles of the settings whose help the person unfolded. A pane keeps one and lends it to the
// toggles while it builds them, so that help stays unfolded when the pane is built again (the
// switch beside it changed the model).
using UnfoldedHelp = std::set<std::string>;
class LentUnfoldedHelp {
  public:
    explicit LentUnfoldedHelp(UnfoldedHelp& help);
    ~LentUnfoldedHelp();
    LentUnfoldedHelp(const LentUnfoldedHelp&) = delete;
    LentUnfoldedHelp& operator=(const LentUnfoldedHelp&) = delete;

  private:
    UnfoldedHelp* before_;
};

// After each flip of the switch in `row` and what it set off, the switch shows `isOn`: a change
// the model refused leaves it as the model is, not as it was clicked.
void followModelAfterToggle(QWidget* row, std::function<bool()> isOn);

// `expanded` starts unfolded in the demo scenes that show the help.
QWidget* settingToggle(const std::string& title, const std::optional<std::string>& detail,
                       const std::optional<std::string>& help, bool isOn,
                       std::function<void(bool)> set, bool expanded, bool enabled = true);

// A heading over a glass card; add rows to the returned card's layout.
QWidget* settingSection(const std::string& title, QVBoxLayout** rows);
QWidget* settingDivider(int leading = 14);

// One line that shrinks to 0.85 of its size before it is cut.
QLabel* shrinkingLine(const std::string& text, double size, const Color& color);

// The widget with space around it.
QWidget* inset(QWidget* widget, QMargins margins);

// The vertical stack of a pane, inset 18, spacing 14.
QWidget* paneColumn(QVBoxLayout** layout);

}  // namespace duvela::panes
