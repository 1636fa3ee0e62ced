#include "Platform/QtLoop/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>

#include "Platform/Runtime/DescriptorWatch.h"

namespace duvela::platform {
namespace {

std::uint64_t monotonicNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

class QtDescriptorWatch final : public DescriptorWatch {
  public:
    QtDescriptorWatch(const Queue* main, QObject* parent, int fd, Task readable)
        : notifier_(new QSocketNotifier(fd, QSocketNotifier::Read, parent)),
          readable_(std::make_shared<Task>(std::move(readable))) {
        // The task may end this watch; it is kept alive for the call through its own pointer.
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_,
                         [main, task = readable_] {
                             const auto keep = task;
                             Queue::RunningScope scope(main);
                             (*keep)();
                         });
        notifier_->setEnabled(true);
    }
    ~QtDescriptorWatch() override {
        // Once the application is being destroyed, a watch held by a task still queued goes as
        // Qt drops that task, inside Qt's lock of the queued events: posting the notifier's
        // deletion then would wait on that lock for ever. No loop runs again; the notifier goes
        // with its parent.
        if (QCoreApplication::closingDown()) return;
        // Qt's notifiers are level-triggered: the descriptor stays its owner's, unread.
        notifier_->setEnabled(false);
        notifier_->deleteLater();
    }

  private:
    QSocketNotifier* notifier_;
    std::shared_ptr<Task> readable_;
};

}  // namespace

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {
    timer_ = new QTimer(context_.get());
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, context_.get(), [this] { runDue(); });
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Task task) {
    // A queued call from any thread; Qt drops it if the context is gone by then.
    QMetaObject::invokeMethod(
        context_.get(),
        [this, task = std::move(task)] {
            Queue::RunningScope scope(this);
            task();
        },
        Qt::QueuedConnection);
}

std::unique_ptr<DescriptorWatch> QtMainQueue::watchReadable(int fd, Task readable) {
    return std::make_unique<QtDescriptorWatch>(this, context_.get(), fd, std::move(readable));
}

std::uint64_t QtMainQueue::nowNs() const {
    return monotonicNs();
}

void QtMainQueue::scheduleAt(std::uint64_t deadlineNs, Task task) {
    {
        std::lock_guard lock(timersMutex_);
        timers_.emplace(deadlineNs, std::move(task));
    }
    // Qt's timers belong to the thread that starts them: the loop's own thread re-aims it.
    QMetaObject::invokeMethod(
        context_.get(), [this] { rearm(); }, Qt::QueuedConnection);
}

void QtMainQueue::rearm() {
    std::uint64_t first = 0;
    {
        std::lock_guard lock(timersMutex_);
        if (timers_.empty()) {
            timer_->stop();
            return;
        }
        first = timers_.begin()->first;
    }
    const std::uint64_t now = monotonicNs();
    // Whole milliseconds, rounded up: a timer never runs before its deadline (runDue checks).
    const auto wait =
        std::chrono::milliseconds(first > now ? (first - now + 999'999) / 1'000'000 : 0);
    timer_->start(wait);
}

void QtMainQueue::runDue() {
    for (;;) {
        Task task;
        {
            std::lock_guard lock(timersMutex_);
            if (timers_.empty() || timers_.begin()->first > monotonicNs()) break;
            task = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
        }
        Queue::RunningScope scope(this);
        task();
    }
    rearm();
}

}  // namespace duvela::platform
