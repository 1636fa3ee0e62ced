/*
 * Lists, rearranges and watches the displays of an X server, and creates and removes virtual ones.
 * Each request reads a fresh State; one that changes the arrangement edits that State in memory
 * and hands it to commit while the server is grabbed. Between requests Impl keeps the displays
 * created here, the callbacks and a snapshot of the last arrangement seen. Events only tell
 * processEvents that something may have changed: the diff of a new State against the snapshot
 * decides what is reported. A virtual display is tied to a tiny window whose id is its display id:
 * createVirtualDisplay registers it, applyVirtualDisplaySettings gives it modes and shows it.
 */
#include "Platform/Display/LinuxX11Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "Platform/Display/DisplayLayout.h"
#include "Platform/Display/LinuxX11Commit.h"
#include "Platform/Display/LinuxX11State.h"
#include "Platform/Display/LinuxX11WindowList.h"
#include "Platform/Display/VirtualDisplayClasses.h"
#include "Platform/X11/LinuxX11EventSource.h"

namespace duvela::platform {

using namespace x11;

namespace {

using ErrorTrap = LinuxX11Connection::ErrorTrap;

constexpr std::string_view monitorPrefix = "DUVELA-";
constexpr std::string_view virtualModeMarker = "-duvela-";

// The display id in hexadecimal after `marker` at the end of a monitor's or mode's name; 0 when
// there is none (the host's monitor, a mode of the server's own).
DisplayID idInName(std::string_view name, std::string_view marker) {
    // The last occurrence of the marker counts, so a mode name that repeats the marker earlier is
    // still read from its end.
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos) return 0;
    const auto hex = name.substr(at + marker.size());
    DisplayID id = 0;
    // The whole tail has to be hexadecimal: "DUVELA-2a" gives 42, while "DUVELA-2g" stops at the g
    // and gives 0. An empty tail or a number too large for DisplayID also gives 0.
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
    return error == std::errc{} && end == hex.data() + hex.size() ? id : 0;
}

// What a diff compares for one display. An inactive display is kept with PointRect{} as its
// bounds, so switching it on or off also shows up as a change of shape.
struct Snapshot {
    PointRect bounds;
    std::optional<DisplayModeFacts> mode;
    bool main = false;
    bool active = false;
};

}  // namespace

// Shared by LinuxX11Display and the X11Configuration objects it hands out, which hold a plain
// pointer to it.
struct LinuxX11Display::Impl {
    Server server;
    std::shared_ptr<LinuxX11Connection> connection;
    Display* dpy = nullptr;
    Window root = 0;
    int rrEventBase = 0;
    // A display created over this connection. `terminated` is for an end that was not asked for
    // here; `wasActive` remembers the last known activity, so that the end is reported once, on
    // the change from active to inactive.
    struct Owned {
        std::function<void()> terminated;
        bool wasActive = false;
    };
    std::map<DisplayID, Owned> owned;
    std::map<std::uint64_t, ReconfigurationCallback> callbacks;
    std::map<std::uint64_t, std::function<void()>> screenObservers;
    // Numbers both `callbacks` and `screenObservers`, so a token is never valid in the two maps at
    // once.
    std::uint64_t nextToken = 1;
    std::map<DisplayID, Snapshot> snapshot;
    // Tells "nothing recorded yet" from a recorded arrangement without displays. The first diff
    // without a snapshot only records and reports no changes.
    bool haveSnapshot = false;
    std::unique_ptr<LinuxX11EventSource> events;

    ~Impl() {
        // The event source goes first, so that no events are delivered while the displays are
        // being taken down; eventsMayWait copes with there being no source.
        events.reset();
        // removeDisplay forgets each display it removes.
        std::vector<DisplayID> ids;
        for (const auto& entry : owned) ids.push_back(entry.first);
        for (auto id : ids) removeDisplay(id);
    }

    State readState() {
        State st = server.readState();
        eventsMayWait();
        return st;
    }

    // Replies read for a request can leave events in Xlib's queue that the socket no longer
    // shows: the event source is asked to look.
    void eventsMayWait() {
        // QueuedAlready counts only what Xlib has read already, without touching the socket, so
        // this check neither blocks nor pulls in more events.
        if (events && XEventsQueued(dpy, QueuedAlready) > 0) events->poke();
    }

    // Takes the display off the server, then out of the registry, and destroys its window last.
    // The grab covers everything from reading the state to the commit, so no other copy can write
    // a registry in between that this one would overwrite.
    void removeDisplay(DisplayID id) {
        XGrabServer(dpy);
        State st = readState();
        auto it = std::find_if(st.reg.entries.begin(), st.reg.entries.end(),
                               [&](const Entry& e) { return e.id == id; });
        if (it != st.reg.entries.end()) {
            Disp* d = st.find(id);
            // Only a display on a real output has a CRTC and modes to take back. The CRTC is
            // turned off before the modes are pruned, because a mode still being shown cannot be
            // removed.
            if (d && d->output != 0) {
                ErrorTrap trap(*connection);
                if (d->crtc != 0)
                    XRRSetCrtcConfig(dpy, st.res.get(), d->crtc, CurrentTime, 0, 0, None,
                                     RR_Rotate_0, nullptr, 0);
                pruneVirtualModes(server, st, d->output, id, {});
                trap.finish();
            }
            // Disp::entry is an index into reg.entries, so erasing an entry shifts the later ones:
            // with entry 1 gone, a display that pointed at entry 2 must point at 1. `d` points
            // into st.displays and is not to be used after the erase below.
            const int gone = static_cast<int>(it - st.reg.entries.begin());
            st.reg.entries.erase(it);
            std::erase_if(st.displays, [&](const Disp& x) { return x.id == id; });
            for (auto& x : st.displays)
                if (x.entry > gone) --x.entry;
        }
        // Also when someone else removed the display already: what it left on the server (its
        // monitor, the stretched host) goes with this commit.
        if (st.res && !commit(server, st)) server.writeRegistry(st.reg);
        XUngrabServer(dpy);
        // Forgotten before the window is destroyed: the DestroyNotify that follows is then not
        // taken for a loss, and `terminated` does not run for a removal asked for here.
        owned.erase(id);
        // Trapped because the window may be gone already, when another client destroyed it.
        ErrorTrap trap(*connection);
        XDestroyWindow(dpy, static_cast<Window>(id));
        trap.finish();
    }

    std::map<DisplayID, Snapshot> takeSnapshot(const State& st) {
        std::map<DisplayID, Snapshot> snap;
        for (const auto& d : st.displays)
            snap[d.id] =
                Snapshot{d.active ? d.points : PointRect{}, d.current, d.id == st.main, d.active};
        return snap;
    }

    // Compares a new State with the snapshot, then tells the callbacks about each changed display
    // and runs `terminated` for owned displays that ended. Everything is collected first and
    // called last, because the handlers may call back into this object.
    void diffAndNotify() {
        State st = readState();
        auto now = takeSnapshot(st);
        // A display of ours that the server lost without our asking was ended by someone else.
        std::vector<std::function<void()>> ended;
        for (auto& [id, o] : owned) {
            auto it = now.find(id);
            bool active = it != now.end() && it->second.active;
            // Collected rather than called here: a handler that removes its display would erase
            // from `owned` under this loop.
            if (o.wasActive && !active && o.terminated) ended.push_back(o.terminated);
            o.wasActive = active;
        }
        std::vector<std::pair<DisplayID, std::uint32_t>> changes;
        if (haveSnapshot) {
            for (const auto& [id, s] : now) {
                auto it = snapshot.find(id);
                std::uint32_t flags = 0;
                if (it == snapshot.end()) {
                    flags = DisplayChange::add;
                } else {
                    const auto& old = it->second;
                    // `moved` looks at the origin alone, desktopShapeChanged at the whole
                    // rectangle. A display that grows from 1920 to 2560 wide at the same origin
                    // gets setMode and desktopShapeChanged, but not moved.
                    if (old.bounds.x != s.bounds.x || old.bounds.y != s.bounds.y)
                        flags |= DisplayChange::moved;
                    if (old.mode != s.mode) flags |= DisplayChange::setMode;
                    // Only the display that becomes main is flagged; the one that stops being main
                    // gets no flag for it.
                    if (!old.main && s.main) flags |= DisplayChange::setMain;
                    if (old.active != s.active)
                        flags |= s.active ? DisplayChange::enabled : DisplayChange::disabled;
                    if (old.bounds != s.bounds) flags |= DisplayChange::desktopShapeChanged;
                }
                if (flags != 0) changes.emplace_back(id, flags);
            }
            for (const auto& [id, s] : snapshot)
                if (!now.contains(id)) changes.emplace_back(id, DisplayChange::remove);
        }
        // Replaced before any callback runs, so that a diff started from within a callback does
        // not report the same changes again.
        snapshot = std::move(now);
        haveSnapshot = true;
        // Iterating over a copy lets a callback add or remove callbacks. One removed during the
        // round is still called for the rest of it.
        auto callbacksCopy = callbacks;
        for (const auto& [id, flags] : changes)
            for (const auto& [token, cb] : callbacksCopy) cb(id, flags);
        for (auto& f : ended) f();
    }
};

// Collects origins and applies them in one commit. It can be used once: after complete or cancel,
// setOrigin and complete both fail. `display_` is weak, so an open configuration does not keep the
// display object alive, and `impl_` may be used only while `display_` is locked.
class X11Configuration final : public DisplayConfiguration {
  public:
    explicit X11Configuration(std::weak_ptr<LinuxX11Display> display, LinuxX11Display::Impl* impl)
        : display_(std::move(display)), impl_(impl) {}

    DisplayOutcome setOrigin(DisplayID display, std::int32_t x, std::int32_t y) override {
        if (done_) return std::unexpected(DisplayError::cannotComplete);
        // A later origin for the same display replaces the earlier one. Whether the display exists
        // is checked only in complete, against the state of that moment.
        origins_[display] = {x, y};
        return {};
    }

    DisplayOutcome complete(ConfigureScope) override {
        // An X server keeps an arrangement until it ends, which is the session's scope.
        auto owner = display_.lock();
        // `owner` stays locked to the end of the function, which keeps `impl` valid.
        if (!owner || done_) return std::unexpected(DisplayError::invalidConnection);
        // Set before the work, so a configuration that fails cannot be completed a second time.
        done_ = true;
        auto* impl = impl_;
        XGrabServer(impl->dpy);
        State st = impl->readState();
        if (st.displays.empty()) {
            XUngrabServer(impl->dpy);
            return std::unexpected(DisplayError::cannotComplete);
        }
        // The first display is taken as the main one; its pixel rectangle is the reference for
        // turning points into pixels.
        PixelRect main = st.displays.front().pixels;
        for (const auto& [id, origin] : origins_) {
            Disp* d = st.find(id);
            // One unknown display drops the whole change. The origins handled before it were
            // written only to the local State, so nothing has reached the server.
            if (d == nullptr) {
                XUngrabServer(impl->dpy);
                return std::unexpected(DisplayError::illegalArgument);
            }
            // The main display is the reference of the conversion and stays where it is, and a
            // display without a current mode has no size to convert with. Both are passed over
            // without an error.
            if (id == st.main || !d->current) continue;
            auto [px, py] = DisplayLayout::pixelOriginFromPoints(
                origin.first, origin.second, d->current->width, d->current->height,
                d->current->pixelWidth, d->current->pixelHeight, main);
            d->pixels.x = px;
            d->pixels.y = py;
        }
        auto code = commit(impl->server, st);
        XUngrabServer(impl->dpy);
        // Sends the ungrab out and waits for the server. Events that come in with the reply stay
        // in Xlib's queue (False does not discard them), hence the look at the queue afterwards.
        XSync(impl->dpy, False);
        impl->eventsMayWait();
        return code;
    }

    DisplayOutcome cancel() override {
        done_ = true;
        origins_.clear();
        return {};
    }

  private:
    std::weak_ptr<LinuxX11Display> display_;
    LinuxX11Display::Impl* impl_;
    std::map<DisplayID, std::pair<std::int32_t, std::int32_t>> origins_;
    bool done_ = false;
};

std::string_view LinuxX11Display::description(OpenError error) {
    switch (error) {
        case OpenError::unreachable:
            return "X サーバーに接続できない";
        case OpenError::noRandR:
            return "X サーバーに RandR 1.5 が無い";
    }
    return {};
}

std::expected<std::shared_ptr<LinuxX11Display>, LinuxX11Display::OpenError> LinuxX11Display::open(
    const std::string& displayName) {
    auto connection = LinuxX11Connection::open(displayName);
    if (!connection) return std::unexpected(OpenError::unreachable);
    auto server = Server::on(*connection);
    if (!server) return std::unexpected(OpenError::noRandR);
    auto impl = std::make_unique<Impl>();
    impl->server = std::move(*server);
    impl->connection = *connection;
    impl->dpy = impl->connection->display();
    impl->root = impl->connection->root();
    int rrErrorBase = 0;
    // The server assigns RandR's event numbers when it starts, so processEvents has to compare
    // against this base and not against constants.
    XRRQueryExtension(impl->dpy, &impl->rrEventBase, &rrErrorBase);
    // Screen changes arrive as RRScreenChangeNotify; CRTC and output changes both arrive as
    // RRNotify.
    XRRSelectInput(impl->dpy, impl->root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // On the root, StructureNotifyMask brings the ConfigureNotify that processEvents relies on,
    // and PropertyChangeMask tells of registry writes, those of other copies included.
    XSelectInput(impl->dpy, impl->root, StructureNotifyMask | PropertyChangeMask);
    XSync(impl->dpy, False);
    return std::shared_ptr<LinuxX11Display>(new LinuxX11Display(std::move(impl)));
}

LinuxX11Display::LinuxX11Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LinuxX11Display::~LinuxX11Display() = default;

const std::string& LinuxX11Display::displayName() const {
    return impl_->connection->name();
}

void LinuxX11Display::deliverEventsOn(std::shared_ptr<Queue> queue) {
    std::weak_ptr<LinuxX11Display> weak = weak_from_this();
    // The old source is dropped before the new one is made, so two sources never read the same
    // connection.
    impl_->events.reset();
    // The source belongs to this object through `impl_`; a strong reference in its handler would
    // form a cycle and neither would be freed.
    impl_->events =
        std::make_unique<LinuxX11EventSource>(impl_->connection, std::move(queue), [weak] {
            if (auto self = weak.lock()) self->processEvents(0);
        });
}

std::shared_ptr<ObjectRuntime> LinuxX11Display::runtime() {
    if (!runtime_) runtime_ = makeVirtualDisplayRuntime(shared_from_this());
    return runtime_;
}

std::optional<std::vector<DisplayID>> LinuxX11Display::onlineDisplays() {
    State st = impl_->readState();
    // Without screen resources the answer is unknown, which is not the same as an empty list.
    // Inactive displays are listed too.
    if (!st.res) return std::nullopt;
    std::vector<DisplayID> ids;
    for (const auto& d : st.displays) ids.push_back(d.id);
    return ids;
}

DisplayID LinuxX11Display::mainDisplay() {
    return impl_->readState().main;
}

std::optional<DisplayFacts> LinuxX11Display::facts(DisplayID display) {
    State st = impl_->readState();
    const Disp* d = st.find(display);
    if (!d) return std::nullopt;
    return st.factsOf(*d);
}

std::optional<std::vector<DisplayModeFacts>> LinuxX11Display::modes(DisplayID display) {
    State st = impl_->readState();
    const Disp* d = st.find(display);
    if (!d) return std::nullopt;
    std::vector<DisplayModeFacts> list;
    // The modeID of a virtual display is its place in the entry's mode list counted from 1; that
    // of a host display is the RandR mode id. setMode reads them back the same way, so an id makes
    // sense only together with its display.
    if (d->isVirtual) {
        const auto& e = st.reg.entries[static_cast<std::size_t>(d->entry)];
        for (std::size_t i = 0; i < e.modes.size(); ++i) {
            const auto& m = e.modes[i];
            list.push_back(
                {m.width, m.height, m.pixelWidth, m.pixelHeight, m.refreshRate, true, i + 1});
        }
        return list;
    }
    XRROutputInfo* info = XRRGetOutputInfo(impl_->dpy, st.res.get(), d->output);
    if (!info) return std::nullopt;
    for (int i = 0; i < info->nmode; ++i) {
        // Modes whose name has the stretch prefix belong to the stretching of the host's output
        // and are not offered as a choice.
        const auto* m = st.modeInfo(info->modes[i]);
        if (!m || startsWith(m->name, stretchModePrefix)) continue;
        list.push_back({m->width, m->height, m->width, m->height, modeRefresh(*m), true, m->id});
    }
    XRRFreeOutputInfo(info);
    return list;
}

DisplayOutcome LinuxX11Display::setMode(DisplayID display, const DisplayModeFacts& mode) {
    auto* impl = impl_.get();
    XGrabServer(impl->dpy);
    State st = impl->readState();
    Disp* d = st.find(display);
    // Each return after the grab goes through here: a grab left in place would stop the server
    // from serving any other client.
    auto finish = [&](DisplayOutcome outcome) {
        XUngrabServer(impl->dpy);
        XSync(impl->dpy, False);
        impl->eventsMayWait();
        return outcome;
    };
    if (!d) return finish(std::unexpected(DisplayError::illegalArgument));
    if (d->isVirtual) {
        auto& e = st.reg.entries[static_cast<std::size_t>(d->entry)];
        // Ids run from 1 to the number of modes, so 0 is refused before the subtraction below
        // could wrap around.
        if (mode.modeID == 0 || mode.modeID > e.modes.size())
            return finish(std::unexpected(DisplayError::illegalArgument));
        const auto& m = e.modes[mode.modeID - 1];
        // A display left of (or above) the main one keeps the edge it shares with it.
        const PixelRect main = st.displays.front().pixels;
        // With the main display at 0 and this one at -1920, 1920 wide, a switch to 1280 gives
        // -1920 + 1920 - 1280 = -1280, so its right edge stays at 0. The old size is needed here
        // and is overwritten only further down.
        if (d->active && d->pixels.x + d->pixels.width <= main.x)
            d->pixels.x += d->pixels.width - m.pixelWidth;
        if (d->active && d->pixels.y + d->pixels.height <= main.y)
            d->pixels.y += d->pixels.height - m.pixelHeight;
        e.current = static_cast<int>(mode.modeID - 1);
        d->pixels.width = m.pixelWidth;
        d->pixels.height = m.pixelHeight;
        // Choosing a mode also switches on a virtual display that was inactive.
        d->active = true;
        return finish(commit(impl->server, st));
    }
    const auto* info = st.modeInfo(static_cast<RRMode>(mode.modeID));
    if (!info) return finish(std::unexpected(DisplayError::illegalArgument));
    d->mode = info->id;
    d->pixels.width = info->width;
    d->pixels.height = info->height;
    return finish(commit(impl->server, st));
}

std::expected<std::unique_ptr<DisplayConfiguration>, DisplayError>
LinuxX11Display::beginConfiguration() {
    // Nothing is read or grabbed until complete is called.
    return std::make_unique<X11Configuration>(weak_from_this(), impl_.get());
}

std::vector<WindowFacts> LinuxX11Display::onScreenWindows() {
    State st = impl_->readState();
    auto windows = listWindows(impl_->server, st);
    impl_->eventsMayWait();
    return windows;
}

std::uint64_t LinuxX11Display::addReconfigurationCallback(ReconfigurationCallback callback) {
    // The first callback needs a starting point: the displays present now are recorded, so that
    // the next diff does not lose the changes made after this call.
    if (!impl_->haveSnapshot) {
        impl_->snapshot = impl_->takeSnapshot(impl_->readState());
        impl_->haveSnapshot = true;
    }
    auto token = impl_->nextToken++;
    impl_->callbacks[token] = std::move(callback);
    return token;
}

void LinuxX11Display::removeReconfigurationCallback(std::uint64_t token) {
    impl_->callbacks.erase(token);
}

// Waits up to `seconds` for an event, then empties the queue and runs at most one diff for the
// whole batch. With 0 it does not wait.
void LinuxX11Display::processEvents(double seconds) {
    Display* dpy = impl_->dpy;
    XFlush(dpy);
    // Polling makes sense only while Xlib's queue is empty, because events it has read no longer
    // show on the socket. Rounding up turns 0.0004 s into 1 ms, where cutting off would give 0 and
    // a busy loop.
    if (XPending(dpy) == 0 && seconds > 0) {
        pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(std::ceil(seconds * 1000)));
    }
    bool relevant = false, screenChanged = false;
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == impl_->rrEventBase + RRScreenChangeNotify) {
            // Brings the screen size that Xlib caches up to date, which it does not do by itself.
            XRRUpdateConfiguration(&event);
            relevant = true;
        } else if (event.type == impl_->rrEventBase + RRNotify) {
            relevant = true;
        } else if (event.type == ConfigureNotify && event.xconfigure.window == impl_->root) {
            // Adding or removing a monitor sends only this one.
            XRRUpdateConfiguration(&event);
            relevant = true;
            screenChanged = true;
        } else if (event.type == PropertyNotify &&
                   event.xproperty.atom == impl_->server.registryAtom) {
            relevant = true;
        } else if (event.type == DestroyNotify &&
                   impl_->owned.contains(static_cast<DisplayID>(event.xdestroywindow.window))) {
            // Another client destroyed the window a display of ours is tied to.
            relevant = true;
        }
    }
    // A broken connection (ours killed by another client, the server gone) took every display
    // with it: the diff reports them removed, once.
    if (impl_->connection->lost() && !impl_->snapshot.empty()) relevant = true;
    if (relevant) impl_->diffAndNotify();
    if (screenChanged) {
        // The observers run after the diff, so the snapshot is already current, and from a copy,
        // so an observer may remove itself.
        auto observers = impl_->screenObservers;
        for (const auto& [token, observer] : observers) observer();
    }
}

std::uint64_t LinuxX11Display::addObserver(SessionEvent event, std::function<void()> observer) {
    auto token = impl_->nextToken++;
    if (event == SessionEvent::screenParametersChanged)
        impl_->screenObservers[token] = std::move(observer);
    return token;
}

void LinuxX11Display::removeObserver(std::uint64_t token) {
    impl_->screenObservers.erase(token);
}

std::optional<DisplayID> LinuxX11Display::createVirtualDisplay(
    const VirtualDisplayRequest& request) {
    auto* impl = impl_.get();
    // The window is never mapped; it stands for the display. Its id is unique on the server and
    // the server destroys it with this connection, which lets others recognise a display whose
    // owner has gone. override_redirect keeps window managers away from it.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    Window window = XCreateWindow(impl->dpy, impl->root, -1, -1, 1, 1, 0, 0, InputOnly,
                                  CopyFromParent, CWOverrideRedirect, &attrs);
    if (window == 0) return std::nullopt;
    // Set before the registry is written, so the entry added below never names a window without
    // this mark.
    const unsigned char marker = 1;
    XChangeProperty(impl->dpy, window, impl->server.registryAtom, XA_CARDINAL, 8, PropModeReplace,
                    &marker, 1);
    // Told when another client destroys it, which removes the display.
    XSelectInput(impl->dpy, window, StructureNotifyMask);
    XGrabServer(impl->dpy);
    State st = impl->readState();
    // An entry under this id belongs to a copy that went away: the server gave us its id.
    std::erase_if(st.reg.entries, [&](const Entry& x) { return x.id == window; });
    Entry e;
    e.id = static_cast<DisplayID>(window);
    e.name = request.name;
    e.vendor = request.vendor;
    e.product = request.product;
    e.serial = request.serial;
    e.maxPixelsWide = request.maxPixelsWide;
    e.maxPixelsHigh = request.maxPixelsHigh;
    e.widthMillimeters = request.widthMillimeters;
    e.heightMillimeters = request.heightMillimeters;
    if (st.res) {
        // Takes the first spare output. If there is none, e.output stays 0 and the display is
        // shown as a RandR monitor on a grown screen.
        for (int i = 0; i < st.res->noutput && e.output == 0; ++i) {
            RROutput out = st.res->outputs[i];
            // The CRTC alone does not tell: an output given to a display that has no settings yet
            // drives nothing, but is claimed by its entry.
            bool taken = std::any_of(st.reg.entries.begin(), st.reg.entries.end(),
                                     [&](const Entry& x) { return x.output == out; });
            XRROutputInfo* info = XRRGetOutputInfo(impl->dpy, st.res.get(), out);
            if (!info) continue;
            std::string name = info->name;
            bool spare = !taken && info->crtc == 0 &&
                         (startsWith(name, "DUMMY") || startsWith(name, "VIRTUAL"));
            XRRFreeOutputInfo(info);
            if (spare && freeCrtcFor(impl->server, st, out) != 0) e.output = out;
        }
    }
    st.reg.entries.push_back(std::move(e));
    // Only the registry is written, with no commit: the display has no modes yet and appears once
    // applyVirtualDisplaySettings is called.
    impl->server.writeRegistry(st.reg);
    XUngrabServer(impl->dpy);
    XSync(impl->dpy, False);
    impl->eventsMayWait();
    // Starts as not active, so a diff that runs before the display is first shown does not take it
    // for ended.
    impl->owned[static_cast<DisplayID>(window)] = Impl::Owned{request.terminated, false};
    return static_cast<DisplayID>(window);
}

bool LinuxX11Display::applyVirtualDisplaySettings(
    DisplayID display, bool hiDPI, const std::vector<VirtualDisplayModeRequest>& requested) {
    auto* impl = impl_.get();
    XGrabServer(impl->dpy);
    State st = impl->readState();
    auto finish = [&](bool ok) {
        XUngrabServer(impl->dpy);
        XSync(impl->dpy, False);
        impl->eventsMayWait();
        return ok;
    };
    Disp* d = st.find(display);
    if (!d || !d->isVirtual) return finish(false);
    auto& e = st.reg.entries[static_cast<std::size_t>(d->entry)];
    std::vector<ModeEntry> listed;
    // Passes over sizes below 1, modes over the display's pixel limits and exact repeats. A limit
    // of 0 means none; with maxPixelsWide at 1920, a mode 3840 pixels wide is left out even if it
    // is 1920 wide in points.
    auto offer = [&](std::int64_t w, std::int64_t h, std::int64_t pw, std::int64_t ph, double r) {
        if (w < 1 || h < 1) return;
        if ((e.maxPixelsWide && pw > e.maxPixelsWide) || (e.maxPixelsHigh && ph > e.maxPixelsHigh))
            return;
        for (const auto& m : listed)
            if (m.width == w && m.height == h && m.pixelWidth == pw && m.pixelHeight == ph &&
                m.refreshRate == r)
                return;
        listed.push_back({w, h, pw, ph, r});
    };
    forEachOfferedMode(requested, hiDPI, offer);
    if (listed.empty()) return finish(false);
    // The first mode that passed becomes the current one, so the order of the request matters.
    const auto& first = listed.front();
    const PixelRect main = st.displays.front().pixels;
    if (e.current < 0 || !d->active) {
        // A new display goes right of everything, top-aligned with the main display.
        std::int64_t right = 0;
        // With a host from 0 to 1920 and another display from 1920 to 3200, the new one starts at
        // 3200. The display itself is left out, or it would be placed after its own old position.
        for (const auto& x : st.displays)
            if (x.active && x.id != display) right = std::max(right, x.pixels.x + x.pixels.width);
        d->pixels.x = right;
        d->pixels.y = main.y;
    } else {
        // A display already shown keeps the edge it shares with the main one, as in setMode; this
        // must come before the new size is stored.
        if (d->pixels.x + d->pixels.width <= main.x)
            d->pixels.x += d->pixels.width - first.pixelWidth;
        if (d->pixels.y + d->pixels.height <= main.y)
            d->pixels.y += d->pixels.height - first.pixelHeight;
    }
    e.modes = listed;
    e.current = 0;
    d->pixels.width = first.pixelWidth;
    d->pixels.height = first.pixelHeight;
    d->active = true;
    // The State was read before these modes existed, so the current mode is filled in by hand; its
    // id 1 is the first place in e.modes.
    d->current = DisplayModeFacts{
        first.width, first.height, first.pixelWidth, first.pixelHeight, first.refreshRate, true, 1};
    bool ok = commit(impl->server, st).has_value();
    // Noted at once instead of at the next diff, so a loss in between still runs `terminated`.
    if (ok) impl->owned[display].wasActive = true;
    return finish(ok);
}

void LinuxX11Display::removeVirtualDisplay(DisplayID display) {
    // Displays of other copies, and those removed already, are left alone.
    if (impl_->owned.contains(display)) impl_->removeDisplay(display);
}

// Finds displays whose owner has gone, clears what they left on the server and returns them. The
// grab keeps the registry, the state and the live ids consistent with each other throughout.
std::vector<LinuxX11Display::AbandonedDisplay> LinuxX11Display::clearAbandonedDisplays() {
    auto* impl = impl_.get();
    XGrabServer(impl->dpy);
    const Registry registered = impl->server.readRegistry();
    // The state leaves out every entry whose window went with its owner's connection.
    State st = impl->readState();
    std::set<DisplayID> live;
    for (const auto& e : st.reg.entries) live.insert(e.id);
    std::vector<AbandonedDisplay> abandoned;
    // The first name given for an id is kept. Registry entries are added first because they carry
    // the display's name; the monitors and modes further down yield only an id.
    auto add = [&](DisplayID id, const std::string& name) {
        if (id == 0 || live.contains(id) ||
            std::any_of(abandoned.begin(), abandoned.end(),
                        [&](const AbandonedDisplay& a) { return a.id == id; }))
            return;
        abandoned.push_back({id, name});
    };
    for (const auto& e : registered.entries) add(e.id, e.name);
    // Another copy may have written the registry since, without the entry: what the display
    // left on the server still names it.
    for (const auto& [name, rect] : st.monitors)
        if (startsWith(name, monitorPrefix)) add(idInName(name, monitorPrefix), "");
    for (RRCrtc crtc : st.leftovers) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(impl->dpy, st.res.get(), crtc);
        if (!info) continue;
        if (const auto* mode = st.modeInfo(info->mode))
            add(idInName(mode->name, virtualModeMarker), "");
        XRRFreeCrtcInfo(info);
    }
    // An entry with a chosen mode but no output of its own is shown on the grown screen. A stretch
    // on record without any such entry has lost its purpose and is reason enough to commit.
    const bool needsStretch =
        std::any_of(st.reg.entries.begin(), st.reg.entries.end(),
                    [](const Entry& e) { return e.output == 0 && e.current >= 0; });
    const bool strayStretch = st.reg.stretch.has_value() && !needsStretch;
    // The commit turns off the outputs still showing them, drops their monitors and shrinks a
    // screen grown for them; with nothing left to show it still writes the registry. Their modes
    // can go only once no output shows them.
    if (st.res && (!abandoned.empty() || !st.leftovers.empty() || strayStretch)) {
        if (!commit(impl->server, st)) impl->server.writeRegistry(st.reg);
        // Read again because the commit has changed the outputs. `live` still holds, since the
        // grab has kept other clients out.
        State after = impl->readState();
        for (int i = 0; after.res && i < after.res->noutput; ++i) {
            const RROutput out = after.res->outputs[i];
            // The ids are gathered before anything is pruned, since pruning changes the output's
            // mode list. The set makes it one prune per display, however many modes it left.
            std::set<DisplayID> ended;
            if (XRROutputInfo* info = XRRGetOutputInfo(impl->dpy, after.res.get(), out)) {
                for (int m = 0; m < info->nmode; ++m)
                    if (const auto* mode = after.modeInfo(info->modes[m]))
                        if (const auto id = idInName(mode->name, virtualModeMarker);
                            id != 0 && !live.contains(id))
                            ended.insert(id);
                XRRFreeOutputInfo(info);
            }
            for (const auto id : ended) {
                ErrorTrap trap(*impl->connection);
                pruneVirtualModes(impl->server, after, out, id, {});
                trap.finish();
            }
        }
    }
    XUngrabServer(impl->dpy);
    XSync(impl->dpy, False);
    impl->eventsMayWait();
    return abandoned;
}

}  // namespace duvela::platform
