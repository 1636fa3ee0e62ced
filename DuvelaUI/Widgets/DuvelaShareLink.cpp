/*
 * A click builds a fresh ShareItem from the application's languages and passes it, with the button
 * itself, to one process-wide handler. That handler sits in a function-local static, so a single
 * setHandler call serves every button, including those already built, and a click while none is
 * set does nothing. The button paints nothing of its own; the label inside it is what shows.
 */
#include "DuvelaUI/Widgets/DuvelaShareLink.h"

#include <QHBoxLayout>

#include "DuvelaUI/Core/DuvelaShare.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Keyboard.h"

namespace duvela::ui {

namespace {

DuvelaShareLink::Handler& shareHandler() {
    static DuvelaShareLink::Handler handler;
    return handler;
}

}  // namespace

std::optional<QUrl> siteLink(const std::vector<std::string>& languages) {
    const QUrl url(QString::fromStdString(DuvelaShare::siteURL(languages)), QUrl::StrictMode);
    // A bare word still parses as a valid relative URL, so a scheme and a host are required as
    // well.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
    return url;
}

ShareItem shareItem(const std::vector<std::string>& languages) {
    ShareItem item;
    item.link = siteLink(languages);
    // Without a link only `text` is filled; with one, `text` stays empty.
    if (!item.link) {
        item.text = QString::fromStdString(DuvelaShare::shareText(languages));
        return item;
    }
    item.subject = QStringLiteral("Duvela");
    item.message = QString::fromStdString(DuvelaShare::message());
    item.previewTitle = QStringLiteral("Duvela");
    return item;
}

DuvelaShareLink::DuvelaShareLink(QWidget* label, QWidget* parent) : QAbstractButton(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label);
    // The label covers the button, so presses must pass through it.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(label->accessibleName());
    // Its face is the label (words and a symbol): a reader says the button once, by its name.
    readAsOneButton(this);
    setCursor(Qt::PointingHandCursor);
    ringOutside(this, 5);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (shareHandler()) shareHandler()(shareItem(applicationLanguages()), this);
    });
}

void DuvelaShareLink::setHandler(Handler handler) {
    shareHandler() = std::move(handler);
}

bool DuvelaShareLink::hasHandler() {
    return static_cast<bool>(shareHandler());
}

QSize DuvelaShareLink::sizeHint() const {
    return layout()->sizeHint();
}

void DuvelaShareLink::paintEvent(QPaintEvent*) {}

}  // namespace duvela::ui
