#include "DuvelaUI/Widgets/Announcer.h"

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>

namespace duvela::ui {

namespace {

Announcer* currentAnnouncer = nullptr;

// The desktop's screen readers speak an announcement of the accessibility bus (AT-SPI), not Qt's
// alert event, which the bridge to that bus does not pass on. It goes out on the bridge's own
// connection, from the label's accessible object, so a reader can tell which application spoke.
void announceOnAccessibilityBus(QLabel* source, const QString& text, AnnouncePriority priority) {
    QDBusConnection bus(QStringLiteral("a11y"));
    if (!bus.isConnected()) return;
    QString path = QStringLiteral("/org/a11y/atspi/accessible/root");
    if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(source))
        path = QStringLiteral("/org/a11y/atspi/accessible/") +
               QString::number(QAccessible::uniqueId(accessible));
    auto message = QDBusMessage::createSignal(path, QStringLiteral("org.a11y.atspi.Event.Object"),
                                              QStringLiteral("Announcement"));
    // The politeness of the announcement: polite, or assertive for what must interrupt.
    const int politeness = priority == AnnouncePriority::high ? 2 : 1;
    message << QString() << politeness << 0 << QVariant::fromValue(QDBusVariant(text))
            << QVariantMap{};
    bus.send(message);
}

}  // namespace

Announcer::Announcer(QWidget* host) : label_(new QLabel(host)), previous_(currentAnnouncer) {
    label_->setTextFormat(Qt::PlainText);
    label_->setFixedSize(0, 0);
    label_->setAccessibleDescription(QStringLiteral("alert"));
    currentAnnouncer = this;
}

Announcer::~Announcer() {
    if (currentAnnouncer == this) currentAnnouncer = previous_;
}

void Announcer::post(const QString& text, AnnouncePriority priority) {
    posts_.push_back({text, priority});
    // The desktop's screen readers know no priorities for alerts: every post is one alert.
    if (!label_) return;
    label_->setAccessibleName(text);
    QAccessibleEvent event(label_, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
    announceOnAccessibilityBus(label_, text, priority);
}

Announcer* Announcer::current() {
    return currentAnnouncer;
}

void announce(const QString& text, AnnouncePriority priority) {
    if (Announcer* announcer = Announcer::current()) announcer->post(text, priority);
}

}  // namespace duvela::ui
