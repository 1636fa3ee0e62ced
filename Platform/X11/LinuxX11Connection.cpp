#include "Platform/X11/LinuxX11Connection.h"

#include <X11/Xlib.h>

#include <deque>
#include <mutex>
#include <unordered_map>

namespace duvela::platform {

struct LinuxX11Connection::Shared {
    std::atomic<bool> lost{false};
    // Guarded by the registry's mutex.
    struct Error {
        unsigned long serial = 0;
        int code = 0;
    };
    std::deque<Error> errors;
    std::uint64_t untrapped = 0;
};

namespace {

// Errors kept for traps that have not finished yet; older ones are counted and dropped.
constexpr std::size_t maxKeptErrors = 256;

// Xlib calls its error handlers with the display only, so the connections are found by display.
// One mutex guards the map and every connection's error list.
std::mutex registryMutex;
std::unordered_map<Display*, LinuxX11Connection::Shared*>& registry() {
    static auto* map = new std::unordered_map<Display*, LinuxX11Connection::Shared*>();
    return *map;
}

int recordError(Display* dpy, XErrorEvent* event) {
    std::lock_guard lock(registryMutex);
    auto it = registry().find(dpy);
    if (it == registry().end()) return 0;
    auto& shared = *it->second;
    if (shared.errors.size() >= maxKeptErrors) {
        shared.errors.pop_front();
        ++shared.untrapped;
    }
    shared.errors.push_back({event->serial, event->error_code});
    return 0;
}

// Xlib's own handler prints and exits. This one returns; the connection's exit handler below
// then marks it lost instead of ending the process.
int quietIOError(Display*) {
    return 0;
}

// libX11 1.8 locks the display for the thread that met the loss before it calls this handler
// and, expecting the process to end, never unlocks it: any other thread's next call on the
// connection (closing it included) would wait forever. The handler gives that lock back.
void markLost(Display* dpy, void* shared) {
    static_cast<LinuxX11Connection::Shared*>(shared)->lost.store(true);
    XUnlockDisplay(dpy);
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(quietIOError);
    });
}

}  // namespace

void LinuxX11Connection::keepLossQuiet() {
    installHandlers();
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(quietIOError);
}

std::string_view description(X11ConnectionError error) {
    switch (error) {
        case X11ConnectionError::unreachable:
            return "X サーバーに接続できない";
    }
    return {};
}

std::expected<std::shared_ptr<LinuxX11Connection>, X11ConnectionError> LinuxX11Connection::open(
    const std::string& displayName) {
    installHandlers();
    Display* dpy = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!dpy) return std::unexpected(X11ConnectionError::unreachable);
    std::shared_ptr<LinuxX11Connection> connection(new LinuxX11Connection());
    connection->dpy_ = dpy;
    connection->shared_ = std::make_unique<Shared>();
    connection->screen_ = DefaultScreen(dpy);
    connection->root_ = RootWindow(dpy, connection->screen_);
    connection->name_ = DisplayString(dpy);
    XSetIOErrorExitHandler(dpy, markLost, connection->shared_.get());
    std::lock_guard lock(registryMutex);
    registry()[dpy] = connection->shared_.get();
    return connection;
}

LinuxX11Connection::~LinuxX11Connection() {
    // Errors of the closing requests still find their record.
    XCloseDisplay(dpy_);
    std::lock_guard lock(registryMutex);
    registry().erase(dpy_);
}

int LinuxX11Connection::fd() const {
    return ConnectionNumber(dpy_);
}

bool LinuxX11Connection::lost() const {
    return shared_->lost.load();
}

std::uint64_t LinuxX11Connection::untrappedErrors() const {
    std::lock_guard lock(registryMutex);
    return shared_->untrapped;
}

LinuxX11Connection::ErrorTrap::ErrorTrap(LinuxX11Connection& connection)
    : connection_(connection), first_(NextRequest(connection.dpy_)) {}

int LinuxX11Connection::ErrorTrap::finish() {
    Display* dpy = connection_.dpy_;
    XSync(dpy, False);
    if (connection_.lost()) return connectionLost;
    const unsigned long last = LastKnownRequestProcessed(dpy);
    std::lock_guard lock(registryMutex);
    auto& shared = *connection_.shared_;
    int code = 0;
    while (!shared.errors.empty() && shared.errors.front().serial <= last) {
        const auto& e = shared.errors.front();
        if (e.serial < first_)
            ++shared.untrapped;
        else if (code == 0)
            code = e.code;
        shared.errors.pop_front();
    }
    return code;
}

}  // namespace duvela::platform
