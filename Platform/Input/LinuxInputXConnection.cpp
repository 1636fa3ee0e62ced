/*
 * Gives each Xlib connection its own list of X errors and its own lost flag, although Xlib has
 * just one error handler for the whole process. open() installs the handlers once and enters the
 * Display in a registry; recordError() looks there to file an error with the right connection, and
 * ErrorTrap picks out the errors of its own requests by serial number. One mutex guards the
 * registry and the error lists. It must not be held across an Xlib call that can deliver errors,
 * because recordError() takes it too.
 */
#include "Platform/Input/LinuxInputXConnection.h"

#include <X11/Xlib.h>

#include <deque>
#include <mutex>
#include <unordered_map>

namespace duvela::platform {

struct LinuxInputXConnection::Shared {
    std::atomic<bool> lost{false};
    struct Error {
        unsigned long serial = 0;
        int code = 0;
    };
    std::deque<Error> errors;  // guarded by the registry's mutex
};

namespace {

// Errors outside a trap stay listed until some finish() runs, so the list is capped and the oldest
// go first.
constexpr std::size_t maxKeptErrors = 256;

std::mutex registryMutex;
std::unordered_map<Display*, LinuxInputXConnection::Shared*>& registry() {
    static auto* map = new std::unordered_map<Display*, LinuxInputXConnection::Shared*>();
    return *map;
}

// The handler that was installed before ours, for connections that are not ours.
XErrorHandler previousHandler = nullptr;

int recordError(Display* dpy, XErrorEvent* event) {
    {
        std::lock_guard lock(registryMutex);
        auto it = registry().find(dpy);
        if (it != registry().end()) {
            auto& errors = it->second->errors;
            if (errors.size() >= maxKeptErrors) errors.pop_front();
            errors.push_back({event->serial, event->error_code});
            return 0;
        }
    }
    return previousHandler ? previousHandler(dpy, event) : 0;
}

// Xlib's own handler prints and exits; this one returns, and the connection's exit handler then
// marks it lost. Connections that set no exit handler of their own still end as before.
int quietIOError(Display*) {
    return 0;
}

void markLost(Display*, void* shared) {
    static_cast<LinuxInputXConnection::Shared*>(shared)->lost.store(true);
}

}  // namespace

std::shared_ptr<LinuxInputXConnection> LinuxInputXConnection::open(const std::string& displayName) {
    static std::once_flag once;
    std::call_once(once, [] {
        previousHandler = XSetErrorHandler(recordError);
        // Forwarding to itself would recurse without end.
        if (previousHandler == recordError) previousHandler = nullptr;
        XSetIOErrorHandler(quietIOError);
    });
    Display* dpy = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!dpy) return nullptr;
    std::shared_ptr<LinuxInputXConnection> connection(new LinuxInputXConnection());
    connection->dpy_ = dpy;
    connection->shared_ = std::make_unique<Shared>();
    connection->screen_ = DefaultScreen(dpy);
    connection->root_ = RootWindow(dpy, connection->screen_);
    XSetIOErrorExitHandler(dpy, markLost, connection->shared_.get());
    std::lock_guard lock(registryMutex);
    registry()[dpy] = connection->shared_.get();
    return connection;
}

LinuxInputXConnection::~LinuxInputXConnection() {
    // Closing can still deliver errors, so it happens before the lock is taken; shared_, which
    // markLost() points to, lives until after this body.
    XCloseDisplay(dpy_);
    std::lock_guard lock(registryMutex);
    registry().erase(dpy_);
}

int LinuxInputXConnection::fd() const {
    return ConnectionNumber(dpy_);
}

bool LinuxInputXConnection::lost() const {
    return shared_->lost.load();
}

LinuxInputXConnection::ErrorTrap::ErrorTrap(LinuxInputXConnection& connection)
    : connection_(connection), first_(NextRequest(connection.dpy_)) {}

int LinuxInputXConnection::ErrorTrap::finish() {
    Display* dpy = connection_.dpy_;
    if (connection_.lost()) return connectionLost;
    // Brings in the outstanding errors, so it must run before the lock is taken.
    XSync(dpy, False);
    if (connection_.lost()) return connectionLost;
    const unsigned long last = LastKnownRequestProcessed(dpy);
    std::lock_guard lock(registryMutex);
    auto& errors = connection_.shared_->errors;
    int code = 0;
    // With first_ at 120 and errors at 118 and 121, the code of 121 is returned and 118 is dropped
    // unreported. Both leave the list, so an inner trap would take an outer one's errors.
    while (!errors.empty() && errors.front().serial <= last) {
        if (errors.front().serial >= first_ && code == 0) code = errors.front().code;
        errors.pop_front();
    }
    return code;
}

}  // namespace duvela::platform
