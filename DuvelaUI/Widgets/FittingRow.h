// A row of controls that stands side by side where the width allows and one under the other where
// it does not: the first of the two arrangements that fits across wins. The panel's narrow panes
// hold buttons whose Japanese titles do not shrink, so a row that cannot fit stacks instead of
// cutting its titles or pushing the pane wider.
#pragma once

#include <QLayout>
#include <QList>

namespace duvela::ui {

class FittingRowLayout : public QLayout {
    Q_OBJECT
  public:
    // `across` between the controls side by side, `down` between them one under the other; the
    // controls keep their own widths and sit at the leading edge either way.
    FittingRowLayout(int across, int down, QWidget* parent = nullptr);
    ~FittingRowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

    // Whether the controls stand side by side within that width (margins included).
    bool fitsAcross(int width) const;

  private:
    QList<QLayoutItem*> shownItems() const;
    QSize arrangedSize(Qt::Orientation orientation) const;
    QSize acrossSize() const;
    QSize downSize() const;
    QMargins margins() const;

    QList<QLayoutItem*> items_;
    int across_;
    int down_;
};

}  // namespace duvela::ui
