// The share button: hands the product site, with a subject, the recommendation and a preview
// title, to whatever shares things on this desktop (the application shell sets the handler).
// When the address does not parse, the plain recommendation text with the address is shared.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace duvela::ui {

struct ShareItem {
    std::optional<QUrl> link;  // absent: share `text` instead
    QString text;
    QString subject;
    QString message;
    QString previewTitle;
};

// The site's address as a web address; absent when it does not parse as one.
std::optional<QUrl> siteLink(const std::vector<std::string>& languages);
ShareItem shareItem(const std::vector<std::string>& languages);

class DuvelaShareLink : public QAbstractButton {
    Q_OBJECT
  public:
    // `from` is the button pressed: what the handler shows (a menu of ways) opens at it.
    using Handler = std::function<void(const ShareItem&, QWidget* from)>;

    // The label is the caller's: it becomes the button's only child and its accessible name.
    DuvelaShareLink(QWidget* label, QWidget* parent = nullptr);
    static void setHandler(Handler handler);
    // Whether anything takes a share here: without it no share control is shown.
    static bool hasHandler();

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace duvela::ui
