/*
 * Makes the X server match a wanted arrangement of displays. commit() shifts the layout so that it
 * starts at (0, 0), grows the screen, programs the CRTCs, gives the screen its final size, then
 * updates the RandR monitors and saves the registry. A virtual display either drives an output of
 * its own or has none; in the second case one physical output is stretched over the whole screen
 * and monitors mark out the parts. The order matters because a lit CRTC must fit into the screen
 * at each step.
 */
#include "Platform/Display/LinuxX11Commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Platform/Display/LinuxRandRMode.h"

namespace duvela::platform::x11 {
namespace {

using ErrorTrap = LinuxX11Connection::ErrorTrap;

// A mode that already exists under this name is reused, so repeated commits do not create it
// again. 0 means that the server refused the new one.
RRMode ensureMode(Server& s, State& st, const std::string& modeName, std::int64_t w, std::int64_t h,
                  double refresh) {
    if (const auto* m = st.modeNamed(modeName)) return m->id;
    XRRModeInfo info = blankedModeInfo(static_cast<unsigned>(w), static_cast<unsigned>(h), refresh);
    std::string nameCopy = modeName;
    info.name = nameCopy.data();
    info.nameLength = static_cast<unsigned>(nameCopy.size());
    ErrorTrap trap(*s.connection);
    RRMode id = XRRCreateMode(s.dpy, s.root, &info);
    if (trap.finish() != 0) return 0;
    return id;
}

bool outputHasMode(XRROutputInfo* info, RRMode mode) {
    for (int i = 0; i < info->nmode; ++i)
        if (info->modes[i] == mode) return true;
    return false;
}

// Asks the server for the output's current list, so that a mode is attached once even if commit()
// runs again. If the output cannot be read, the mode is added anyway.
void addModeToOutput(Server& s, State& st, RROutput out, RRMode mode) {
    XRROutputInfo* info = XRRGetOutputInfo(s.dpy, st.res.get(), out);
    bool has = info && outputHasMode(info, mode);
    if (info) XRRFreeOutputInfo(info);
    if (!has) XRRAddOutputMode(s.dpy, out, mode);
}

// The rate is written in hundredths of a hertz and the id in hex: 1920 x 1080 at 59.94 Hz for id
// 0x2a gives "1920x1080_5994-duvela-2a". pruneVirtualModes finds a display's modes by this ending,
// so the two formats must stay alike.
std::string virtualModeName(DisplayID id, const ModeEntry& m) {
    return fmt::format("{}x{}_{:.0f}-duvela-{:x}", m.pixelWidth, m.pixelHeight, m.refreshRate * 100,
                       id);
}

}  // namespace

// An output that is already lit keeps its CRTC. Otherwise the first CRTC that can drive it and has
// no outputs is taken; 0 means none is free or the output cannot be read.
RRCrtc freeCrtcFor(Server& s, State& st, RROutput out) {
    XRROutputInfo* info = XRRGetOutputInfo(s.dpy, st.res.get(), out);
    if (!info) return 0;
    RRCrtc found = info->crtc;
    for (int i = 0; i < info->ncrtc && found == 0; ++i) {
        XRRCrtcInfo* c = XRRGetCrtcInfo(s.dpy, st.res.get(), info->crtcs[i]);
        if (c && c->noutput == 0) found = info->crtcs[i];
        if (c) XRRFreeCrtcInfo(c);
    }
    XRRFreeOutputInfo(info);
    return found;
}

// Removes the modes made earlier for this display that are not in `keep`, for example after its
// mode list changed. Modes of other displays end differently and are left alone.
void pruneVirtualModes(Server& s, State& st, RROutput out, DisplayID id,
                       const std::vector<RRMode>& keep) {
    std::string suffix = fmt::format("-duvela-{:x}", id);
    XRROutputInfo* info = XRRGetOutputInfo(s.dpy, st.res.get(), out);
    if (!info) return;
    std::vector<RRMode> drop;
    for (int i = 0; i < info->nmode; ++i) {
        const auto* m = st.modeInfo(info->modes[i]);
        std::string n = m ? m->name : "";
        if (n.size() > suffix.size() && n.ends_with(suffix) &&
            std::find(keep.begin(), keep.end(), info->modes[i]) == keep.end())
            drop.push_back(info->modes[i]);
    }
    XRRFreeOutputInfo(info);
    for (RRMode m : drop) {
        ErrorTrap trap(*s.connection);
        // The mode is detached first, since the server does not destroy one that an output still
        // lists. The trap's result is ignored: a mode that cannot be removed does not fail the
        // commit.
        XRRDeleteOutputMode(s.dpy, out, m);
        XRRDestroyMode(s.dpy, m);
        trap.finish();
    }
}

DisplayOutcome commit(Server& s, State& st) {
    std::int64_t minX = 0, minY = 0;
    bool any = false;
    for (const auto& d : st.displays) {
        // Only lit displays with a size decide the origin. The first one seeds the minimum, as
        // starting from 0 would miss a layout that begins at 100. With displays at x = -1920 and
        // 0, everything moves right by 1920.
        if (!d.active || d.pixels.width <= 0) continue;
        minX = any ? std::min(minX, d.pixels.x) : d.pixels.x;
        minY = any ? std::min(minY, d.pixels.y) : d.pixels.y;
        any = true;
    }
    if (!any) return std::unexpected(DisplayError::cannotComplete);
    std::int64_t width = 1, height = 1;
    // Displays that are off are shifted along, so they keep their place relative to the others,
    // but they do not enlarge the screen.
    for (auto& d : st.displays) {
        d.pixels.x -= minX;
        d.pixels.y -= minY;
        if (d.active && d.pixels.width > 0) {
            width = std::max(width, d.pixels.x + d.pixels.width);
            height = std::max(height, d.pixels.y + d.pixels.height);
        }
    }
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    XRRGetScreenSizeRange(s.dpy, s.root, &minW, &minH, &maxW, &maxH);
    // Checked before the first request that changes anything, so a layout that is too large leaves
    // the server as it was.
    if (width > maxW || height > maxH) return std::unexpected(DisplayError::rangeCheck);
    width = std::max<std::int64_t>(width, minW);
    height = std::max<std::int64_t>(height, minH);

    Disp* stretchHost = nullptr;
    // A virtual display without an output has no CRTC of its own to scan out its area. The first
    // active physical display has to cover it, and without one the commit cannot be done.
    bool needStretch = std::any_of(st.displays.begin(), st.displays.end(), [](const Disp& d) {
        return d.isVirtual && d.active && d.output == 0;
    });
    if (needStretch)
        for (auto& d : st.displays)
            if (!d.isVirtual && d.active) {
                stretchHost = &d;
                break;
            }
    if (needStretch && stretchHost == nullptr) return std::unexpected(DisplayError::cannotComplete);

    Window rootReturn;
    int gx = 0, gy = 0;
    unsigned gw = 0, gh = 0, border = 0, depth = 0;
    XGetGeometry(s.dpy, s.root, &rootReturn, &gx, &gy, &gw, &gh, &border, &depth);
    // Millimetres at 96 dots per inch: 1920 pixels give 508.
    auto mm = [](std::int64_t px) { return static_cast<int>(std::lround(px * 25.4 / 96.0)); };
    ErrorTrap trap(*s.connection);
    // For now the screen only grows, each side by itself, so that both the old and the new CRTC
    // positions fit. Going from 1920 x 1080 to 1280 x 1440 passes through 1920 x 1440.
    if (width > gw || height > gh) {
        auto w = std::max<std::int64_t>(width, gw), h = std::max<std::int64_t>(height, gh);
        XRRSetScreenSize(s.dpy, s.root, static_cast<int>(w), static_cast<int>(h), mm(w), mm(h));
    }
    std::vector<RRMode> oldStretchModes;
    for (auto& d : st.displays) {
        if (d.isVirtual) continue;
        XRRCrtcInfo* c = XRRGetCrtcInfo(s.dpy, st.res.get(), d.crtc);
        if (!c) continue;
        RRMode currentMode = c->mode;
        int cx = c->x, cy = c->y;
        XRRFreeCrtcInfo(c);
        const auto* cm = st.modeInfo(currentMode);
        // A stretch mode that is still shown cannot be destroyed yet; it is noted here and removed
        // after the CRTCs have changed.
        if (cm && startsWith(cm->name, stretchModePrefix)) oldStretchModes.push_back(currentMode);
        if (&d == stretchHost) {
            // The stretched mode keeps the refresh rate of the host's own mode. A 1440 x 900 host
            // with a 1920 x 1080 virtual display to its right gets a mode of 3360 x 1080 at (0,
            // 0).
            auto* own = st.modeInfo(d.mode);
            double rate = own ? modeRefresh(*own) : 60.0;
            RRMode stretch =
                ensureMode(s, st, fmt::format("{}{}x{}", stretchModePrefix, width, height), width,
                           height, rate);
            if (stretch == 0) return std::unexpected(DisplayError::failure);
            addModeToOutput(s, st, d.output, stretch);
            RROutput outs[] = {d.output};
            if (XRRSetCrtcConfig(s.dpy, st.res.get(), d.crtc, CurrentTime, 0, 0, stretch,
                                 d.rotation, outs, 1) != RRSetConfigSuccess)
                return std::unexpected(DisplayError::failure);
            // From now on the CRTC shows the stretch mode, so the registry has to remember which
            // mode is the display's own.
            st.reg.stretch = Stretch{d.output, d.mode};
            // If the size did not change, ensureMode returned the very mode that was already on,
            // and it must not be deleted below.
            std::erase(oldStretchModes, stretch);
        } else if (currentMode != d.mode || cx != d.pixels.x || cy != d.pixels.y) {
            // Reached only when the mode or the position differs, so an unchanged display is not
            // set again.
            RROutput outs[] = {d.output};
            if (XRRSetCrtcConfig(s.dpy, st.res.get(), d.crtc, CurrentTime,
                                 static_cast<int>(d.pixels.x), static_cast<int>(d.pixels.y), d.mode,
                                 d.rotation, outs, 1) != RRSetConfigSuccess)
                return std::unexpected(DisplayError::failure);
            // The output shows its own mode again, so the note about the stretch no longer holds.
            if (st.reg.stretch && st.reg.stretch->output == d.output) st.reg.stretch.reset();
        }
    }
    for (auto& d : st.displays) {
        if (!d.isVirtual) continue;
        // The position is saved for every virtual display, with or without an output. Those
        // without one get their monitor further down.
        auto& e = st.reg.entries[static_cast<std::size_t>(d.entry)];
        e.x = d.pixels.x;
        e.y = d.pixels.y;
        if (d.output == 0) continue;
        std::vector<RRMode> keep;
        RRMode mode = 0;
        for (std::size_t i = 0; i < e.modes.size(); ++i) {
            const auto& m = e.modes[i];
            // All modes of the entry are attached, not just the current one, so that the output
            // lists them. A refused mode is left out; if that is the current one, `mode` stays 0
            // and the display is not lit.
            RRMode id = ensureMode(s, st, virtualModeName(e.id, m), m.pixelWidth, m.pixelHeight,
                                   m.refreshRate);
            if (id == 0) continue;
            addModeToOutput(s, st, d.output, id);
            keep.push_back(id);
            if (static_cast<int>(i) == e.current) mode = id;
        }
        // The server is asked anew for each display, so a CRTC that an earlier round of this loop
        // lit no longer counts as free.
        RRCrtc crtc = d.crtc != 0 ? d.crtc : freeCrtcFor(s, st, d.output);
        if (d.active && mode != 0 && crtc != 0) {
            RROutput outs[] = {d.output};
            if (XRRSetCrtcConfig(s.dpy, st.res.get(), crtc, CurrentTime,
                                 static_cast<int>(d.pixels.x), static_cast<int>(d.pixels.y), mode,
                                 RR_Rotate_0, outs, 1) != RRSetConfigSuccess)
                return std::unexpected(DisplayError::failure);
        } else if (d.crtc != 0) {
            // No mode and no outputs switch the CRTC off.
            XRRSetCrtcConfig(s.dpy, st.res.get(), d.crtc, CurrentTime, 0, 0, None, RR_Rotate_0,
                             nullptr, 0);
        }
        // Comes after the CRTC was set, so a mode that has just been replaced is no longer in use.
        pruneVirtualModes(s, st, d.output, e.id, keep);
    }
    // Leftover CRTCs go dark before the final size is set, because one reaching beyond the smaller
    // screen would make the server refuse it.
    for (RRCrtc leftover : st.leftovers)
        XRRSetCrtcConfig(s.dpy, st.res.get(), leftover, CurrentTime, 0, 0, None, RR_Rotate_0,
                         nullptr, 0);
    XRRSetScreenSize(s.dpy, s.root, static_cast<int>(width), static_cast<int>(height), mm(width),
                     mm(height));
    for (RRMode m : oldStretchModes) {
        // No host is needed now, yet the note is still there: the stretched output was not given
        // its own mode above, so its stretch mode stays.
        if (stretchHost == nullptr && st.reg.stretch) continue;
        for (const auto& d : st.displays)
            if (!d.isVirtual && d.output != 0) {
                ErrorTrap modeTrap(*s.connection);
                // The mode is taken off every physical output before it is destroyed. Outputs that
                // never had it answer with an error, which is ignored.
                XRRDeleteOutputMode(s.dpy, d.output, m);
                modeTrap.finish();
            }
        ErrorTrap modeTrap(*s.connection);
        XRRDestroyMode(s.dpy, m);
        modeTrap.finish();
    }
    // Cleared only now, since the loop above still reads it.
    if (!needStretch) st.reg.stretch.reset();

    // Monitors: a monitor's name can be set only once, so a changed one is deleted and made
    // again.
    struct Wanted {
        std::string name;
        PixelRect rect;
        int mmW, mmH;
        RROutput output;
    };
    std::vector<Wanted> wanted;
    // The host's CRTC spans the whole screen, so it needs a monitor of its own that tells clients
    // which part is really this display.
    if (stretchHost) {
        int mw = stretchHost->mmWidth ? static_cast<int>(stretchHost->mmWidth)
                                      : mm(stretchHost->pixels.width);
        int mh = stretchHost->mmHeight ? static_cast<int>(stretchHost->mmHeight)
                                       : mm(stretchHost->pixels.height);
        wanted.push_back({hostMonitorName, stretchHost->pixels, mw, mh, stretchHost->output});
    }
    for (const auto& d : st.displays) {
        if (!d.isVirtual || d.output != 0 || !d.active) continue;
        const auto& e = st.reg.entries[static_cast<std::size_t>(d.entry)];
        const auto& m = e.modes[static_cast<std::size_t>(e.current)];
        // The physical size follows the density the display was made with.
        const auto& first = e.modes.front();
        // A first mode without a width has no density to follow, so 96 dots per inch is used,
        // which also avoids dividing by zero.
        const double perPixelW =
            first.pixelWidth ? e.widthMillimeters / first.pixelWidth : 25.4 / 96.0;
        const double perPixelH =
            first.pixelHeight ? e.heightMillimeters / first.pixelHeight : 25.4 / 96.0;
        wanted.push_back({monitorName(e.id), d.pixels,
                          static_cast<int>(std::lround(m.pixelWidth * perPixelW)),
                          static_cast<int>(std::lround(m.pixelHeight * perPixelH)), None});
    }
    // Only names with this prefix are touched; other monitors stay. One that already has the
    // wanted rectangle is struck from the list and kept, while a changed or no longer wanted one
    // is deleted.
    for (const auto& [name, rect] : st.monitors) {
        if (!startsWith(name, "DUVELA-")) continue;
        auto it = std::find_if(wanted.begin(), wanted.end(),
                               [&](const Wanted& w) { return w.name == name; });
        if (it != wanted.end() && it->rect == rect) {
            wanted.erase(it);
            continue;
        }
        XRRDeleteMonitor(s.dpy, s.root, XInternAtom(s.dpy, name.c_str(), False));
    }
    for (auto& w : wanted) {
        // The record is allocated with room for one output or none, so outputs[0] may be written
        // only when there is one.
        XRRMonitorInfo* info = XRRAllocateMonitor(s.dpy, w.output != None ? 1 : 0);
        info->name = XInternAtom(s.dpy, w.name.c_str(), False);
        info->primary = False;
        info->automatic = False;
        info->x = static_cast<int>(w.rect.x);
        info->y = static_cast<int>(w.rect.y);
        info->width = static_cast<int>(w.rect.width);
        info->height = static_cast<int>(w.rect.height);
        info->mwidth = w.mmW;
        info->mheight = w.mmH;
        if (w.output != None) info->outputs[0] = w.output;
        XRRSetMonitor(s.dpy, s.root, info);
        XRRFreeMonitors(info);
    }
    // Reached only if no step above gave up, so the registry is not written for a layout that was
    // abandoned.
    s.writeRegistry(st.reg);
    // Requests without a reply, such as XRRSetScreenSize, report their errors later; the trap set
    // before the first change turns them into a failure here.
    if (trap.finish() != 0) return std::unexpected(DisplayError::failure);
    return {};
}

}  // namespace duvela::platform::x11
