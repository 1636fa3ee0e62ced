/*
 * Turns the X server's screen saver notifications into session events for registered observers.
 * open() checks for the extension, selects its events and keeps the event base; process() then
 * drains the queue and passes each change of state to deliver(), which calls the observers
 * registered for that event.
 */
#include "Platform/Desktop/LinuxScreenSaverEvents.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "Platform/X11/LinuxX11Connection.h"

namespace duvela::platform {

std::expected<std::unique_ptr<LinuxScreenSaverEvents>, std::string> LinuxScreenSaverEvents::open(
    const std::string& displayName) {
    auto connection = LinuxX11Connection::open(displayName);
    if (!connection) return std::unexpected(std::string(description(connection.error())));
    auto* dpy = (*connection)->display();
    int eventBase = 0, errorBase = 0;
    if (!XScreenSaverQueryExtension(dpy, &eventBase, &errorBase))
        return std::unexpected(std::string("the X server has no screen saver extension"));
    LinuxX11Connection::ErrorTrap trap(**connection);
    XScreenSaverSelectInput(dpy, (*connection)->root(), ScreenSaverNotifyMask);
    // Selecting input reports no result of its own, so a refusal is only visible as an error
    // caught by the trap.
    if (const int error = trap.finish(); error != 0)
        return std::unexpected("the screen saver cannot be followed (X error " +
                               std::to_string(error) + ")");
    return std::unique_ptr<LinuxScreenSaverEvents>(
        new LinuxScreenSaverEvents(std::move(*connection), eventBase));
}

LinuxScreenSaverEvents::LinuxScreenSaverEvents(std::shared_ptr<LinuxX11Connection> connection,
                                               int eventBase)
    : connection_(std::move(connection)), eventBase_(eventBase) {}

LinuxScreenSaverEvents::~LinuxScreenSaverEvents() = default;

std::uint64_t LinuxScreenSaverEvents::addObserver(SessionEvent event,
                                                  std::function<void()> observer) {
    // Tokens count up from 1 and are not handed out again after a removal, so a stale token cannot
    // remove a later observer.
    observers_[next_] = {event, std::move(observer)};
    return next_++;
}

void LinuxScreenSaverEvents::removeObserver(std::uint64_t token) {
    observers_.erase(token);
}

int LinuxScreenSaverEvents::fd() const {
    return connection_->fd();
}

void LinuxScreenSaverEvents::process() {
    auto* dpy = connection_->display();
    // Drained whole: events Xlib has already read leave nothing on the socket to wake us again.
    while (!connection_->lost() && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        // The server assigns extension event numbers at run time, so the type is compared relative
        // to the base found in open().
        if (event.type != eventBase_ + ScreenSaverNotify) continue;
        const auto& notify = reinterpret_cast<const XScreenSaverNotifyEvent&>(event);
        // Any other state, such as a cycle of the running saver, is passed over.
        if (notify.state == ScreenSaverOn)
            deliver(SessionEvent::screensDidSleep);
        else if (notify.state == ScreenSaverOff)
            deliver(SessionEvent::screensDidWake);
    }
}

void LinuxScreenSaverEvents::deliver(SessionEvent event) {
    // An observer may remove itself or another one.
    auto copy = observers_;
    // The copy keeps the iteration and the running function valid while observers_ changes. The
    // lookup in the live map skips an observer removed earlier in this round; one added during it
    // waits for the next event.
    for (const auto& [token, entry] : copy)
        if (entry.first == event && observers_.contains(token)) entry.second();
}

}  // namespace duvela::platform
