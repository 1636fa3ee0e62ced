// Speaks a sentence through the screen reader: the text becomes the name of an alert label and
// an accessibility alert is sent for it. The window that hosts the announcer owns it; while one
// exists, `announce` reaches it from anywhere on the main thread. Every post is recorded, so
// tests read what would have been spoken.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

namespace duvela::ui {

enum class AnnouncePriority { low, normal, high };

class Announcer {
  public:
    struct Post {
        QString text;
        AnnouncePriority priority;
        friend bool operator==(const Post&, const Post&) = default;
    };

    // The alert label becomes a child of `host`: it takes no room and shows nothing.
    explicit Announcer(QWidget* host);
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    void post(const QString& text, AnnouncePriority priority = AnnouncePriority::normal);
    const std::vector<Post>& posts() const { return posts_; }
    QLabel* alertLabel() const { return label_; }

    // The announcer of the running application, or null.
    static Announcer* current();

  private:
    QPointer<QLabel> label_;
    std::vector<Post> posts_;
    Announcer* previous_;
};

// Posts through the current announcer; without one there is nobody to speak to.
void announce(const QString& text, AnnouncePriority priority = AnnouncePriority::normal);

}  // namespace duvela::ui
