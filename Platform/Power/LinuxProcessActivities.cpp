#include "Platform/Power/LinuxProcessActivities.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
// clang-format on
#include <fcntl.h>
#include <unistd.h>
#include <expected>
#include <string_view>

#include "Platform/Power/LinuxBus.h"
#include "Platform/X11/LinuxX11Connection.h"

namespace duvela::platform {

struct LinuxProcessActivities::Impl {
    sd_bus* bus = nullptr;
    // This and `xProblem` are set while opening and not updated afterwards; begin() refuses a kind
    // whose problem is present.
    std::optional<std::string> busProblem;
    // A server that goes away ends no process: the connection turns lost instead.
    std::shared_ptr<LinuxX11Connection> connection;
    ::Display* dpy = nullptr;
    std::optional<std::string> xProblem;
    bool screenSaver = false;  // MIT-SCREEN-SAVER 1.1 or later: suspension
    bool dpms = false;         // DPMS present and the server's displays capable
    int awake = 0;             // display-awake activities held
    // Set only when keepAwake() itself switched DPMS off, so that allowSleep() does not enable it
    // for a user who had it off.
    bool dpmsTurnedOff = false;

    ~Impl() {
        if (bus) sd_bus_flush_close_unref(bus);
    }

    // The inhibitor's descriptor, or the reason there is none.
    std::expected<int, std::string> inhibit(std::string_view reason) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // A string_view need not end in a null byte, but the "s" arguments of the call must.
        const std::string why(reason);
        int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit", &error, &reply,
                                   "ssss", "sleep", "Duvela", why.c_str(), "delay");
        if (r < 0) {
            std::string text = power::errorText(error, r);
            sd_bus_error_free(&error);
            return std::unexpected(text);
        }
        int fd = -1;
        r = sd_bus_message_read(reply, "h", &fd);
        // The descriptor read belongs to the reply and is closed with it, so it is duplicated
        // before the unref. The copy is close-on-exec, because a started program that inherited it
        // would prolong the inhibitor, and it is numbered 3 or higher, clear of the standard
        // streams.
        int own = r >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
        sd_bus_message_unref(reply);
        if (own < 0) return std::unexpected(std::string("no inhibitor descriptor"));
        return own;
    }

    void keepAwake() {
        // Only the step from 0 to 1 acts. With two activities the count goes 1, 2 and then back 1,
        // 0, and allowSleep() restores the server only at 0.
        if (awake++ > 0) return;
        if (screenSaver) XScreenSaverSuspend(dpy, True);
        if (dpms) {
            CARD16 level = 0;
            BOOL enabled = False;
            if (DPMSInfo(dpy, &level, &enabled) && enabled) {
                DPMSDisable(dpy);
                dpmsTurnedOff = true;
            }
        }
        // Xlib buffers requests; the sync sends them and waits until the server has processed
        // them.
        XSync(dpy, False);
    }

    void allowSleep() {
        if (--awake > 0) return;
        if (screenSaver) XScreenSaverSuspend(dpy, False);
        if (dpmsTurnedOff) DPMSEnable(dpy);
        dpmsTurnedOff = false;
        XSync(dpy, False);
    }
};

namespace {

// Given out instead of null, so a caller can keep and destroy the result of begin() without a
// check.
class Unheld final : public ProcessActivity {
  public:
    bool held() const override { return false; }
};

class Inhibitor final : public ProcessActivity {
  public:
    explicit Inhibitor(int fd) : fd_(fd) {}
    // Closing the descriptor is what releases the inhibitor at logind.
    ~Inhibitor() override { close(fd_); }
    bool held() const override { return true; }

  private:
    int fd_;
};

class Awake final : public ProcessActivity {
  public:
    explicit Awake(std::shared_ptr<LinuxProcessActivities::Impl> impl) : impl_(std::move(impl)) {
        impl_->keepAwake();
    }
    ~Awake() override { impl_->allowSleep(); }
    bool held() const override { return true; }

  private:
    // Shared ownership keeps the X connection and the count alive when an activity outlives the
    // service that began it.
    std::shared_ptr<LinuxProcessActivities::Impl> impl_;
};

}  // namespace

std::unique_ptr<LinuxProcessActivities> LinuxProcessActivities::open(const Where& where) {
    auto impl = std::make_shared<Impl>();

    if (auto bus = power::openBus(where.busAddress)) {
        impl->bus = *bus;
        // Inhibit is the manager's; without logind on the bus there is nothing to hold.
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Stays 0 when the call or the read fails, so a failed query counts as logind being
        // absent.
        int has = 0;
        if (sd_bus_call_method(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                               "org.freedesktop.login1") >= 0) {
            sd_bus_message_read(reply, "b", &has);
            sd_bus_message_unref(reply);
        }
        sd_bus_error_free(&error);
        if (!has) impl->busProblem = "logind is not running";
    } else {
        impl->busProblem = bus.error();
    }

    const char* name = where.xDisplay ? where.xDisplay->c_str() : nullptr;
    if (auto connection = LinuxX11Connection::open(name ? name : "")) {
        impl->connection = *connection;
        impl->dpy = impl->connection->display();
    }
    if (!impl->dpy) {
        impl->xProblem = "no X display";
    } else {
        int event = 0, error = 0, major = 0, minor = 0;
        // The version is queried only once the extension is known to be there. Version 1.0 fails
        // the test; 1.1 and 2.0 pass.
        impl->screenSaver = XScreenSaverQueryExtension(impl->dpy, &event, &error) &&
                            XScreenSaverQueryVersion(impl->dpy, &major, &minor) &&
                            (major > 1 || (major == 1 && minor >= 1));
        impl->dpms = DPMSQueryExtension(impl->dpy, &event, &error) && DPMSCapable(impl->dpy);
        // Either extension is enough for the kind to be available; keepAwake() then uses just the
        // one that is there.
        if (!impl->screenSaver && !impl->dpms)
            impl->xProblem = "the X server has neither the screen-saver nor the DPMS extension";
    }
    return std::unique_ptr<LinuxProcessActivities>(new LinuxProcessActivities(std::move(impl)));
}

LinuxProcessActivities::LinuxProcessActivities(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

LinuxProcessActivities::~LinuxProcessActivities() = default;

std::unique_ptr<ProcessActivity> LinuxProcessActivities::begin(ActivityKind kind,
                                                               std::string_view reason) {
    // Passing this check guarantees what follows its pointer: a bus for streaming, a display for
    // displayAwake.
    if (unavailableReason(kind)) return std::make_unique<Unheld>();
    if (kind == ActivityKind::displayAwake) return std::make_unique<Awake>(impl_);
    auto fd = impl_->inhibit(reason);
    // logind can still refuse at this point. The caller then gets an activity that holds nothing,
    // and the error text is dropped.
    if (!fd) return std::make_unique<Unheld>();
    return std::make_unique<Inhibitor>(*fd);
}

std::optional<std::string> LinuxProcessActivities::unavailableReason(ActivityKind kind) const {
    return kind == ActivityKind::streaming ? impl_->busProblem : impl_->xProblem;
}

// Depends on the display alone, not on `xProblem`: resetting the screen saver is a core X request
// and works without either extension. The reason is unused, as these requests have no place for
// it.
std::int32_t LinuxProcessActivities::wakeDisplays(std::string_view) {
    if (!impl_->dpy) return noDisplayStatus;
    XResetScreenSaver(impl_->dpy);
    if (impl_->dpms) DPMSForceLevel(impl_->dpy, DPMSModeOn);
    XSync(impl_->dpy, False);
    return 0;
}

}  // namespace duvela::platform
