// Lets a widget learn which window hosts it: an invisible child placed behind the widget's
// content reports the window each time the widget enters a shown window, and none once when it
// leaves it (hidden with its window, or taken out of it). Each report comes after Qt has done its
// own work for the event. Replacing the callback takes effect at the next report; replacing it
// reports nothing. Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

namespace duvela::windows {

class WindowReader : public QWidget {
    Q_OBJECT
  public:
    using OnWindow = std::function<void(QWidget* window)>;

    // Becomes a child of `backed` and follows its size.
    WindowReader(QWidget* backed, OnWindow onWindow);
    void setOnWindow(OnWindow onWindow) { onWindow_ = std::move(onWindow); }
    // The window last reported; none before the first report and after leaving.
    QWidget* reportedWindow() const { return reported_.data(); }

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void report(QWidget* window);

    OnWindow onWindow_;
    QPointer<QWidget> reported_;
    bool reportedAny_ = false;
};

}  // namespace duvela::windows
