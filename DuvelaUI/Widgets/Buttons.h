// The three button styles of every pane and window: a light capsule for the main action, a glass
// capsule with an optional symbol, and a quiet text button. Each paints its own face; the
// accessible name is the title (symbols are decoration).
#pragma once

#include <QAbstractButton>
#include <QKeySequence>
#include <QString>

#include <optional>
#include <string>

namespace duvela::ui {

class MacPrimaryButton : public QAbstractButton {
    Q_OBJECT
  public:
    // A default button answers the Return key anywhere in its window.
    MacPrimaryButton(const QString& title, bool isDefault, QWidget* parent = nullptr);
    bool isDefault() const { return isDefault_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool isDefault_;
};

// A row of an optional symbol and a title; shared by the glass and the text button.
class MacSymbolButton : public QAbstractButton {
    Q_OBJECT
  public:
    enum class Style { glass, text };
    MacSymbolButton(Style style, const QString& title, std::optional<std::string> symbol,
                    std::optional<QKeySequence> shortcut, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    const std::optional<std::string>& symbol() const { return symbol_; }
    void setSymbol(std::optional<std::string> symbol);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    QSizeF contentSize() const;
    Style style_;
    std::optional<std::string> symbol_;
    bool hovered_ = false;
};

class MacGlassButton : public MacSymbolButton {
    Q_OBJECT
  public:
    MacGlassButton(const QString& title, std::optional<std::string> symbol = std::nullopt,
                   std::optional<QKeySequence> shortcut = std::nullopt, QWidget* parent = nullptr)
        : MacSymbolButton(Style::glass, title, std::move(symbol), std::move(shortcut), parent) {}
};

class MacTextButton : public MacSymbolButton {
    Q_OBJECT
  public:
    MacTextButton(const QString& title, std::optional<std::string> symbol = std::nullopt,
                  std::optional<QKeySequence> shortcut = std::nullopt, QWidget* parent = nullptr)
        : MacSymbolButton(Style::text, title, std::move(symbol), std::move(shortcut), parent) {}
};

}  // namespace duvela::ui
