// Every alert of the application, in its own dark look: an icon of the alert's style, the message
// and the informative text laid out by phrase, and a row of buttons. Which button answers Return
// and which Escape is the alert's own choice, never the first button by default: a destructive
// first button must not be what a stray Return picks. Owned by whoever runs it, modally or not.
#pragma once

#include <QDialog>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;

namespace duvela::ui {

class PhraseTextWidget;

struct AlertContent {
    // Informational and warning alerts show the application's mark; a critical one the caution
    // sign.
    enum class Style { informational, warning, critical };
    Style style = Style::informational;
    std::string message;
    // Plain texts: the phrase marks are the alert's own.
    std::string informative;
    std::vector<std::string> buttons;
    // The button Return presses; none: Return presses nothing.
    std::optional<std::size_t> defaultButton = 0;
    // The button Escape presses; none: Escape closes the alert without a button.
    std::optional<std::size_t> cancelButton;
    friend bool operator==(const AlertContent&, const AlertContent&) = default;
};

class Alert : public QDialog {
    Q_OBJECT
  public:
    static constexpr int width = 420;

    explicit Alert(AlertContent content, QWidget* parent = nullptr);

    const AlertContent& content() const { return content_; }
    // The button pressed; none while open or when the alert was closed otherwise.
    std::optional<std::size_t> chosen() const { return chosen_; }
    // The buttons in the content's order (laid out from the trailing edge).
    QAbstractButton* button(std::size_t index) const;
    PhraseTextWidget* messageText() const { return message_; }
    // One per paragraph of the informative text (paragraphs are apart by a blank line).
    const std::vector<PhraseTextWidget*>& informativeTexts() const { return informative_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void press(std::optional<std::size_t> index);

    AlertContent content_;
    std::vector<QAbstractButton*> buttons_;
    PhraseTextWidget* message_ = nullptr;
    std::vector<PhraseTextWidget*> informative_;
    std::optional<std::size_t> chosen_;
};

}  // namespace duvela::ui
