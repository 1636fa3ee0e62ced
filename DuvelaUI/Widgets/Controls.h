// The toolkit's own controls dressed for the dark glass: the text field, the pop-up menu and the
// drop-down menu. Left as the toolkit draws them they come out light grey and in the toolkit's
// font; every pane and the panel take them from here instead.
#pragma once

#include <QComboBox>

class QLineEdit;
class QMenu;

namespace duvela::ui {

// A small rounded field: dark fill with a hairline edge, the warm accent as its focus ring, the
// secondary text colour for the placeholder and the Japanese interface font.
void applyTextFieldLook(QLineEdit* field);

// A drop-down list or menu in the panel's colours and font; the chosen row takes the warm accent.
void applyMenuLook(QMenu* menu);

// Where a menu of `size` opened from `button` goes, in screen coordinates: under the button with
// their left edges level, or above it where its screen has no room below; kept on the screen.
QPoint menuPlaceAt(const QWidget* button, const QSize& size);

// A pop-up menu button: the current entry on a quiet rounded face with the up-and-down chevrons,
// opening a list in the menu look.
class PopUpMenu : public QComboBox {
    Q_OBJECT
  public:
    explicit PopUpMenu(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void showPopup() override;

    static constexpr int cornerRadius = 6;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    bool hovered_ = false;
};

}  // namespace duvela::ui
