#include "DuvelaUI/Widgets/Announcer.h"

#include <QAccessible>

namespace duvela::ui {

namespace {

Announcer* currentAnnouncer = nullptr;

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
}

Announcer* Announcer::current() {
    return currentAnnouncer;
}

void announce(const QString& text, AnnouncePriority priority) {
    if (Announcer* announcer = Announcer::current()) announcer->post(text, priority);
}

}  // namespace duvela::ui
