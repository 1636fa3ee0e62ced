/*
 * Builds the row that sums up the display settings and opens them on a click. build() reads the
 * texts from the model once, lays a symbol, a title over a summary and a chevron inside one
 * CardButton, and connects its click to openDisplaySettings. Nothing here updates the texts
 * afterwards, so a changed model needs a newly built row.
 */
#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "Duvela/Panes/Widgets/PaneWidgetParts.h"
#include "Duvela/Panes/Widgets/PaneWidgets.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Keyboard.h"

namespace duvela::panes {
namespace {

// The whole card takes the click.
class CardButton : public QAbstractButton {
  public:
    CardButton() { setCursor(Qt::PointingHandCursor); }
    // Both size hints come from the layout, so the button must have one before it is asked for its
    // size; build() sets it while filling the card.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        ui::paintGlassCard(p, QRectF(rect()), false, 16);
        ui::paintFocusRing(p, this, QRectF(rect()), 16);
    }
};

}  // namespace

QWidget* DisplaySettingsRowWidget::build() {
    const auto row = DisplaySettingsRowModel::of(*model_);
    auto* button = new CardButton;
    button->setObjectName("displaySettingsRow");
    button->setAccessibleName(q(row.accessibilityLabel));
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(14, 10, 14, 10);
    line->setSpacing(12);
    auto* symbol = new SymbolBox("textformat.size", 13, ui::FontWeight::semibold, Duvela::text,
                                 QSize(30, 30), 8);
    symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(symbol);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = plainLabel(row.title, 13, ui::FontWeight::medium, Duvela::text);
    // One line that gives way before the symbols do: smaller first, then cut.
    auto* summary = shrinkingLine(row.summary, 11, Duvela::secondaryText);
    summary->setObjectName("displaySummary");
    for (auto* label : {title, summary}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(label);
    }
    // The texts take the spare width, which pushes the chevron to the right edge.
    line->addLayout(texts, 1);
    auto* chevron = new SymbolBox("chevron.right", 11, ui::FontWeight::semibold,
                                  Duvela::secondaryText, QSize(12, 12));
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(chevron);
    // The handler holds the model weakly: the button does not keep it alive, and a click after it
    // is gone does nothing.
    std::weak_ptr<MacAppModel> weak = model_;
    QObject::connect(button, &QAbstractButton::clicked, button, [weak] {
        if (auto m = weak.lock()) openDisplaySettings(*m);
    });
    return button;
}

}  // namespace duvela::panes
