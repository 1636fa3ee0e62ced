/*
 * Puts one demo scene on screen. The model is set to the scene first, then a black window is built
 * around the content the shell gives for it or, failing that, the menu panel. What follows runs
 * from timers on the model's main queue: a second window, the printing of a window id, and the
 * request to quit. Those callbacks use this object, which therefore keeps the timers and cancels
 * them when it goes. The windows are watched through QPointers, which read null once Qt has
 * deleted them.
 */
#include "app/DemoWindows.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Support/SelfRemoval.h"
#include "app/QtAlertPresenter.h"

namespace duvela {

namespace {

std::uint64_t nanoseconds(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::chrono::nanoseconds(ms).count());
}

}  // namespace

DemoWindows::DemoWindows(Config config) : config_(std::move(config)) {}

DemoWindows::~DemoWindows() {
    // Timers go before the windows, since their callbacks read both pointers.
    for (auto& timer : timers_) timer.cancel();
    delete alert_.data();
    delete window_.data();
}

QPoint DemoWindows::place(const std::string& scene, const QRect& available, const QSize& window) {
    // QRect's right() is the last column inside, hence the 1: in an area 1920 wide from 0, a
    // window 360 wide lands at 1920 - 360 - 8 = 1552.
    if (scene == "pairing-beside")
        return {available.right() + 1 - window.width() - 8, available.top() + 4};
    return {80, available.top() + 40};
}

void DemoWindows::print(std::string_view prefix, const QWidget* window) {
    if (!window) return;
    // One write per line, so that a reader never sees half of one; a failed write is ignored.
    const auto line = std::string(prefix) + " " + std::to_string(window->winId()) + "\n";
    (void)!write(STDOUT_FILENO, line.data(), line.size());
}

void DemoWindows::show() {
    auto& model = *config_.model;
    const auto& scene = config_.scene;
    DemoScenes::apply(scene, model);

    auto* window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    window_ = window;
    window->setWindowTitle(QString::fromStdString("Duvela demo " + scene));
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Qt::black);
    window->setPalette(palette);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Holds the window at its content's size hint, also when that changes later.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    std::unique_ptr<QWidget> content =
        config_.windows ? config_.windows->demoContent(scene) : nullptr;
    if (!content && config_.makePanel) content = config_.makePanel();
    if (content) {
        // The panel is a popup of its own; here it is the window's content.
        content->setWindowFlags(Qt::Widget);
        // The layout makes the content a child of the window, which deletes it from then on.
        layout->addWidget(content.release());
    }
    window->adjustSize();

    const auto* screen = QGuiApplication::primaryScreen();
    window->move(screen ? place(scene, screen->availableGeometry(), window->size())
                        : QPoint(80, 40));
    window->show();
    window->raise();
    window->activateWindow();

    const auto& main = model.mainQueue();
    if (scene == "pairing-beside" && config_.windows) {
        timers_.push_back(main->postAfter(nanoseconds(pairingBesideDelay), [this] {
            if (window_) print("DEMO_WINDOW2", config_.windows->openPairingBeside(window_));
        }));
    }
    if (scene == "remove-confirm") {
        // This scene prints the alert's id, under the same prefix, in place of the scene window's.
        alert_ = QtAlertPresenter::make(shellAlert(SelfRemoval::confirmAlert())).release();
        alert_->setWindowModality(Qt::NonModal);
        alert_->adjustSize();
        if (screen) {
            QRect frame({0, 0}, alert_->size());
            frame.moveCenter(screen->availableGeometry().center());
            alert_->move(frame.topLeft());
        }
        alert_->show();
        alert_->raise();
        alert_->activateWindow();
        timers_.push_back(main->postAfter(nanoseconds(printDelay),
                                          [this] { print("DEMO_WINDOW", alert_.data()); }));
    } else {
        timers_.push_back(main->postAfter(nanoseconds(printDelay),
                                          [this] { print("DEMO_WINDOW", window_.data()); }));
    }
    // Seconds become nanoseconds, 20 giving 20,000,000,000; the target is unsigned, so the count
    // must not be negative.
    timers_.push_back(main->postAfter(static_cast<std::uint64_t>(config_.seconds * 1e9), [this] {
        if (config_.quit) config_.quit();
    }));
}

}  // namespace duvela
