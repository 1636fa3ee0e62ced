/*
 * Opens an X connection and answers both access questions by asking the server anew on each call,
 * so nothing is cached. Instances come from open() alone, which hands over a connection that was
 * made successfully.
 */
#include "Platform/Desktop/LinuxDesktopAccess.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "Platform/X11/LinuxX11Connection.h"

namespace duvela::platform {

std::expected<std::unique_ptr<LinuxDesktopAccess>, std::string> LinuxDesktopAccess::open(
    const std::string& displayName) {
    auto connection = LinuxX11Connection::open(displayName);
    if (!connection) return std::unexpected(std::string(description(connection.error())));
    return std::unique_ptr<LinuxDesktopAccess>(new LinuxDesktopAccess(std::move(*connection)));
}

LinuxDesktopAccess::LinuxDesktopAccess(std::shared_ptr<LinuxX11Connection> connection)
    : connection_(std::move(connection)) {}

LinuxDesktopAccess::~LinuxDesktopAccess() = default;

bool LinuxDesktopAccess::mayPostEvents() const {
    if (connection_->lost()) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    // Loss is checked again because the query itself may be what discovers that the server is
    // gone.
    return XTestQueryExtension(connection_->display(), &event, &error, &major, &minor) == True &&
           !connection_->lost();
}

bool LinuxDesktopAccess::screenReadable() const {
    if (connection_->lost()) return false;
    LinuxX11Connection::ErrorTrap trap(*connection_);
    XImage* image =
        XGetImage(connection_->display(), connection_->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
    // A refused request shows up as an X error, so the trap is finished before judging; an error
    // or a missing image both mean unreadable.
    const bool failed = trap.finish() != 0;
    if (image) XDestroyImage(image);
    return image && !failed;
}

}  // namespace duvela::platform
