/*
 * Looks at and changes an X server's screen saver and DPMS state over an Xlib connection of its
 * own. open makes that connection and returns null when it fails; the object then owns it until
 * destruction closes it. Queries ask the server afresh on each call, and the methods that change
 * state sync before they return.
 */
#include "XObserver.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
// clang-format on

namespace duvela::testing {

struct XObserver::Impl {
    ::Display* dpy = nullptr;
    ~Impl() {
        if (dpy) XCloseDisplay(dpy);
    }
};

std::unique_ptr<XObserver> XObserver::open(const std::string& displayName) {
    auto impl = std::make_unique<Impl>();
    impl->dpy = XOpenDisplay(displayName.c_str());
    if (!impl->dpy) return nullptr;
    // The constructor is private, so make_unique could not reach it.
    return std::unique_ptr<XObserver>(new XObserver(std::move(impl)));
}

XObserver::XObserver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
XObserver::~XObserver() = default;

XObserver::Saver XObserver::saver() {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(impl_->dpy, DefaultRootWindow(impl_->dpy), info);
    const int state = info->state;
    XFree(info);
    switch (state) {
        case ScreenSaverOff:
            return Saver::off;
        case ScreenSaverOn:
            return Saver::on;
        case ScreenSaverDisabled:
            return Saver::disabled;
        default:
            return Saver::unknown;
    }
}

bool XObserver::dpmsCapable() {
    int event = 0, error = 0;
    // DPMSCapable is asked only once the extension is known to be present.
    return DPMSQueryExtension(impl_->dpy, &event, &error) && DPMSCapable(impl_->dpy);
}

bool XObserver::dpmsEnabled() {
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(impl_->dpy, &level, &enabled);
    return enabled;
}

bool XObserver::dpmsOn() {
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(impl_->dpy, &level, &enabled);
    return level == DPMSModeOn;
}

void XObserver::enableDpms() {
    DPMSEnable(impl_->dpy);
    // Waits until the server has processed the request, so that a query from another connection
    // sees its effect; False keeps queued events.
    XSync(impl_->dpy, False);
}

void XObserver::disableDpms() {
    DPMSDisable(impl_->dpy);
    XSync(impl_->dpy, False);
}

void XObserver::activateSaver() {
    XForceScreenSaver(impl_->dpy, ScreenSaverActive);
    XSync(impl_->dpy, False);
}

void XObserver::turnDisplaysOff() {
    DPMSForceLevel(impl_->dpy, DPMSModeOff);
    XSync(impl_->dpy, False);
}

}  // namespace duvela::testing
