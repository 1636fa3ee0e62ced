#include "Platform/Display/LinuxX11Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "Platform/Display/DisplayLayout.h"
#include "Platform/Display/LinuxRandRMode.h"
#include "Platform/Display/VirtualDisplayClasses.h"
#include "Platform/X11/LinuxX11Connection.h"

namespace duvela::platform {
namespace {

constexpr const char* kRegistryProperty = "_DUVELA_VIRTUAL_DISPLAYS";
constexpr const char* kHostMonitorName = "DUVELA-HOST";
constexpr const char* kStretchModePrefix = "duvela-stretch-";

using ErrorTrap = LinuxX11Connection::ErrorTrap;

struct ModeEntry {
    std::int64_t width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
    double refreshRate = 0;
};

struct Entry {
    DisplayID id = 0;
    std::string name;
    std::uint32_t vendor = 0, product = 0, serial = 0, maxPixelsWide = 0, maxPixelsHigh = 0;
    double widthMillimeters = 0, heightMillimeters = 0;
    std::uint64_t output = 0;  // 0: the display is a RandR monitor on a grown screen
    std::vector<ModeEntry> modes;
    int current = -1;
    std::int64_t x = 0, y = 0;  // root pixels
};

struct Stretch {
    std::uint64_t output = 0, mode = 0;  // the host output and its own mode before stretching
};

struct Registry {
    std::vector<Entry> entries;
    std::optional<Stretch> stretch;
};

nlohmann::json toJSON(const Registry& reg) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : reg.entries) {
        nlohmann::json modes = nlohmann::json::array();
        for (const auto& m : e.modes)
            modes.push_back({m.width, m.height, m.pixelWidth, m.pixelHeight, m.refreshRate});
        entries.push_back({{"id", e.id},
                           {"name", e.name},
                           {"vendor", e.vendor},
                           {"product", e.product},
                           {"serial", e.serial},
                           {"max_w", e.maxPixelsWide},
                           {"max_h", e.maxPixelsHigh},
                           {"mm_w", e.widthMillimeters},
                           {"mm_h", e.heightMillimeters},
                           {"output", e.output},
                           {"modes", modes},
                           {"current", e.current},
                           {"x", e.x},
                           {"y", e.y}});
    }
    nlohmann::json j = {{"displays", entries}};
    if (reg.stretch) j["stretch"] = {{"output", reg.stretch->output}, {"mode", reg.stretch->mode}};
    return j;
}

Registry fromJSON(const nlohmann::json& j) {
    Registry reg;
    if (!j.is_object()) return reg;
    for (const auto& d : j.value("displays", nlohmann::json::array())) {
        Entry e;
        e.id = d.value("id", 0u);
        e.name = d.value("name", std::string{});
        e.vendor = d.value("vendor", 0u);
        e.product = d.value("product", 0u);
        e.serial = d.value("serial", 0u);
        e.maxPixelsWide = d.value("max_w", 0u);
        e.maxPixelsHigh = d.value("max_h", 0u);
        e.widthMillimeters = d.value("mm_w", 0.0);
        e.heightMillimeters = d.value("mm_h", 0.0);
        e.output = d.value("output", std::uint64_t{0});
        for (const auto& m : d.value("modes", nlohmann::json::array())) {
            if (!m.is_array() || m.size() != 5) continue;
            e.modes.push_back({m[0].get<std::int64_t>(), m[1].get<std::int64_t>(),
                               m[2].get<std::int64_t>(), m[3].get<std::int64_t>(),
                               m[4].get<double>()});
        }
        e.current = d.value("current", -1);
        if (e.current >= static_cast<int>(e.modes.size())) e.current = -1;
        e.x = d.value("x", std::int64_t{0});
        e.y = d.value("y", std::int64_t{0});
        if (e.id != 0) reg.entries.push_back(std::move(e));
    }
    if (j.contains("stretch") && j["stretch"].is_object())
        reg.stretch = Stretch{j["stretch"].value("output", std::uint64_t{0}),
                              j["stretch"].value("mode", std::uint64_t{0})};
    return reg;
}

double modeRefresh(const XRRModeInfo& m) {
    if (m.hTotal == 0 || m.vTotal == 0) return 0;
    double v = m.vTotal;
    if (m.modeFlags & RR_DoubleScan) v *= 2;
    if (m.modeFlags & RR_Interlace) v /= 2;
    return static_cast<double>(m.dotClock) / (static_cast<double>(m.hTotal) * v);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string monitorName(DisplayID id) {
    return fmt::format("DUVELA-{:X}", id);
}

double rotationDegrees(Rotation r) {
    if (r & RR_Rotate_90) return 90;
    if (r & RR_Rotate_180) return 180;
    if (r & RR_Rotate_270) return 270;
    return 0;
}

// One display as read from the server, and the target of a commit.
struct Disp {
    DisplayID id = 0;
    bool isVirtual = false;
    std::string name;
    RROutput output = 0;
    RRCrtc crtc = 0;
    RRMode mode = 0;  // host: its own mode (not the stretch)
    Rotation rotation = RR_Rotate_0;
    bool builtin = false;
    std::uint32_t vendor = 0, model = 0, serial = 0;
    unsigned long mmWidth = 0, mmHeight = 0;
    int entry = -1;
    bool active = false;
    PixelRect pixels;
    std::optional<DisplayModeFacts> current;
    DisplayRect points;
    DisplayID mirrorOf = 0;
};

struct ResourcesDeleter {
    void operator()(XRRScreenResources* r) const {
        if (r) XRRFreeScreenResources(r);
    }
};

struct State {
    std::unique_ptr<XRRScreenResources, ResourcesDeleter> res;
    Registry reg;
    std::vector<Disp> displays;  // main first
    std::vector<std::pair<std::string, PixelRect>> monitors;
    // CRTCs still showing a virtual display of a copy that ended without removing it.
    std::vector<RRCrtc> leftovers;
    DisplayID main = 0;

    Disp* find(DisplayID id) {
        for (auto& d : displays)
            if (d.id == id) return &d;
        return nullptr;
    }
    const XRRModeInfo* modeInfo(RRMode id) const {
        for (int i = 0; i < res->nmode; ++i)
            if (res->modes[i].id == id) return &res->modes[i];
        return nullptr;
    }
    const XRRModeInfo* modeNamed(const std::string& name) const {
        for (int i = 0; i < res->nmode; ++i)
            if (name == res->modes[i].name) return &res->modes[i];
        return nullptr;
    }
    const PixelRect* monitor(const std::string& name) const {
        for (const auto& [n, r] : monitors)
            if (n == name) return &r;
        return nullptr;
    }
};

struct Snapshot {
    DisplayRect bounds;
    std::optional<DisplayModeFacts> mode;
    bool main = false;
    bool active = false;
};

void parseEDID(const unsigned char* data, int length, Disp& d) {
    static constexpr unsigned char header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    if (length < 16 || !std::equal(header, header + 8, data)) return;
    d.vendor = (static_cast<std::uint32_t>(data[8]) << 8) | data[9];
    d.model = data[10] | (static_cast<std::uint32_t>(data[11]) << 8);
    d.serial = data[12] | (static_cast<std::uint32_t>(data[13]) << 8) |
               (static_cast<std::uint32_t>(data[14]) << 16) |
               (static_cast<std::uint32_t>(data[15]) << 24);
}

}  // namespace

struct LinuxX11Display::Impl {
    std::shared_ptr<LinuxX11Connection> connection;
    Display* dpy = nullptr;
    std::string name;
    Window root = 0;
    int screen = 0;
    int rrEventBase = 0, rrErrorBase = 0;
    Atom registryAtom = 0, utf8Atom = 0, edidAtom = 0;
    struct Owned {
        std::function<void()> terminated;
        bool wasActive = false;
    };
    std::map<DisplayID, Owned> owned;
    std::map<std::uint64_t, ReconfigurationCallback> callbacks;
    std::map<std::uint64_t, std::function<void()>> screenObservers;
    std::uint64_t nextToken = 1;
    std::map<DisplayID, Snapshot> snapshot;
    bool haveSnapshot = false;

    ~Impl() {
        if (dpy) {
            // removeDisplay forgets each display it removes.
            std::vector<DisplayID> ids;
            for (const auto& entry : owned) ids.push_back(entry.first);
            for (auto id : ids) removeDisplay(id);
        }
    }

    Registry readRegistry() {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Registry reg;
        if (XGetWindowProperty(dpy, root, registryAtom, 0, 1 << 20, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr && format == 8) {
            auto parsed = nlohmann::json::parse(
                std::string_view(reinterpret_cast<const char*>(data), count), nullptr, false);
            // Any client of the session can write this property: a malformed one is ignored
            // rather than allowed to end the program.
            try {
                if (!parsed.is_discarded()) reg = fromJSON(parsed);
            } catch (const nlohmann::json::exception&) {
                reg = Registry{};
            }
        }
        if (data) XFree(data);
        return reg;
    }

    void writeRegistry(const Registry& reg) {
        auto text = toJSON(reg).dump();
        XChangeProperty(dpy, root, registryAtom, utf8Atom, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    }

    // Whether the display's window still exists and is still one of ours: the server reuses the
    // ids of a client that went away, possibly for a window that is not a display's.
    bool windowAlive(Window w) {
        ErrorTrap trap(*connection);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        int status = XGetWindowProperty(dpy, w, registryAtom, 0, 1, False, AnyPropertyType, &type,
                                        &format, &count, &after, &data);
        if (data) XFree(data);
        return trap.finish() == 0 && status == Success && type != None;
    }

    State readState() {
        State st;
        st.res.reset(XRRGetScreenResourcesCurrent(dpy, root));
        st.reg = readRegistry();
        // Displays of copies whose connection ended are gone with their window.
        auto alive = std::remove_if(st.reg.entries.begin(), st.reg.entries.end(),
                                    [&](const Entry& e) { return !windowAlive(e.id); });
        st.reg.entries.erase(alive, st.reg.entries.end());
        int nmon = 0;
        XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, False, &nmon);
        for (int i = 0; i < nmon; ++i) {
            char* n = XGetAtomName(dpy, mons[i].name);
            st.monitors.emplace_back(
                n ? n : "", PixelRect{mons[i].x, mons[i].y, mons[i].width, mons[i].height});
            if (n) XFree(n);
        }
        if (mons) XRRFreeMonitors(mons);
        if (!st.res) return st;

        RROutput primary = XRRGetOutputPrimary(dpy, root);
        std::vector<Disp> hosts;
        std::map<RROutput, RRCrtc> outputCrtc;
        for (int i = 0; i < st.res->noutput; ++i) {
            RROutput out = st.res->outputs[i];
            XRROutputInfo* info = XRRGetOutputInfo(dpy, st.res.get(), out);
            if (!info) continue;
            outputCrtc[out] = info->crtc;
            bool isEntry = std::any_of(st.reg.entries.begin(), st.reg.entries.end(),
                                       [&](const Entry& e) { return e.output == out; });
            if (isEntry || info->crtc == 0) {
                XRRFreeOutputInfo(info);
                continue;
            }
            Disp d;
            d.id = static_cast<DisplayID>(out);
            d.output = out;
            d.crtc = info->crtc;
            d.name = info->name;
            d.mmWidth = info->mm_width;
            d.mmHeight = info->mm_height;
            d.builtin = startsWith(d.name, "eDP") || startsWith(d.name, "LVDS") ||
                        startsWith(d.name, "DSI");
            XRRFreeOutputInfo(info);
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, st.res.get(), d.crtc);
            if (!crtc) continue;
            d.active = crtc->mode != 0;
            d.mode = crtc->mode;
            if (const auto* m = st.modeInfo(crtc->mode);
                m && std::string_view(m->name).find("-duvela-") != std::string_view::npos) {
                st.leftovers.push_back(d.crtc);
                XRRFreeCrtcInfo(crtc);
                continue;
            }
            d.rotation = crtc->rotation;
            d.pixels = {crtc->x, crtc->y, crtc->width, crtc->height};
            XRRFreeCrtcInfo(crtc);
            if (st.reg.stretch && st.reg.stretch->output == out) {
                // The CRTC covers the whole grown screen; the display is its own area.
                d.mode = static_cast<RRMode>(st.reg.stretch->mode);
                if (const auto* area = st.monitor(kHostMonitorName)) d.pixels = *area;
            }
            if (const auto* m = st.modeInfo(d.mode)) {
                d.current = DisplayModeFacts{m->width,        m->height, m->width, m->height,
                                             modeRefresh(*m), true,      d.mode};
                bool sideways = d.rotation & (RR_Rotate_90 | RR_Rotate_270);
                if (sideways) {
                    std::swap(d.current->width, d.current->height);
                    std::swap(d.current->pixelWidth, d.current->pixelHeight);
                }
                d.pixels.width = d.current->pixelWidth;
                d.pixels.height = d.current->pixelHeight;
            }
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XRRGetOutputProperty(dpy, out, edidAtom, 0, 64, False, False, AnyPropertyType,
                                     &type, &format, &count, &after, &data) == Success &&
                data && format == 8)
                parseEDID(data, static_cast<int>(count), d);
            if (data) XFree(data);
            if (out == primary)
                hosts.insert(hosts.begin(), std::move(d));
            else
                hosts.push_back(std::move(d));
        }
        st.displays = std::move(hosts);
        for (std::size_t i = 0; i < st.reg.entries.size(); ++i) {
            const auto& e = st.reg.entries[i];
            Disp d;
            d.id = e.id;
            d.isVirtual = true;
            d.name = e.name;
            d.entry = static_cast<int>(i);
            d.vendor = e.vendor;
            d.model = e.product;
            d.serial = e.serial;
            d.output = static_cast<RROutput>(e.output);
            d.pixels = {e.x, e.y, 0, 0};
            if (e.current >= 0) {
                const auto& m = e.modes[static_cast<std::size_t>(e.current)];
                d.current = DisplayModeFacts{m.width,
                                             m.height,
                                             m.pixelWidth,
                                             m.pixelHeight,
                                             m.refreshRate,
                                             true,
                                             static_cast<std::uint64_t>(e.current) + 1};
                d.pixels.width = m.pixelWidth;
                d.pixels.height = m.pixelHeight;
                if (e.output != 0) {
                    d.crtc = outputCrtc[d.output];
                    if (d.crtc != 0) {
                        if (XRRCrtcInfo* c = XRRGetCrtcInfo(dpy, st.res.get(), d.crtc)) {
                            d.active = c->mode != 0;
                            d.pixels.x = c->x;
                            d.pixels.y = c->y;
                            XRRFreeCrtcInfo(c);
                        }
                    }
                } else if (const auto* mon = st.monitor(monitorName(e.id))) {
                    d.active = true;
                    d.pixels.x = mon->x;
                    d.pixels.y = mon->y;
                }
            }
            if (!d.active) d.current.reset();
            st.displays.push_back(std::move(d));
        }
        if (!st.displays.empty()) st.main = st.displays.front().id;
        computePoints(st);
        return st;
    }

    static void computePoints(State& st) {
        if (st.displays.empty()) return;
        PixelRect main = st.displays.front().pixels;
        for (std::size_t i = 0; i < st.displays.size(); ++i) {
            auto& d = st.displays[i];
            std::int64_t w = d.current ? d.current->width : 0;
            std::int64_t h = d.current ? d.current->height : 0;
            d.points = DisplayLayout::pointsFromPixels(d.pixels, w, h, main);
            d.mirrorOf = 0;
            for (std::size_t j = 0; j < i && d.active; ++j)
                if (!st.displays[j].isVirtual && !d.isVirtual && st.displays[j].active &&
                    st.displays[j].pixels == d.pixels) {
                    d.mirrorOf = st.displays[j].id;
                    break;
                }
        }
    }

    DisplayFacts factsOf(const State& st, const Disp& d) const {
        DisplayFacts f;
        f.id = d.id;
        f.active = d.active;
        f.main = d.id == st.main;
        f.builtin = d.builtin;
        f.vendor = d.vendor;
        f.model = d.model;
        f.serial = d.serial;
        f.bounds = d.active ? d.points : DisplayRect{};
        f.pixelBounds = d.pixels;
        f.currentMode = d.current;
        f.rotation = rotationDegrees(d.rotation);
        f.mirrorOf = d.mirrorOf;
        f.name = d.isVirtual ? monitorName(d.id) : d.name;
        if (d.isVirtual && d.output != 0) {
            XRROutputInfo* info = XRRGetOutputInfo(dpy, st.res.get(), d.output);
            if (info) {
                f.name = info->name;
                XRRFreeOutputInfo(info);
            }
        }
        return f;
    }

    RRMode ensureMode(State& st, const std::string& modeName, std::int64_t w, std::int64_t h,
                      double refresh) {
        if (const auto* m = st.modeNamed(modeName)) return m->id;
        XRRModeInfo info =
            blankedModeInfo(static_cast<unsigned>(w), static_cast<unsigned>(h), refresh);
        std::string nameCopy = modeName;
        info.name = nameCopy.data();
        info.nameLength = static_cast<unsigned>(nameCopy.size());
        ErrorTrap trap(*connection);
        RRMode id = XRRCreateMode(dpy, root, &info);
        if (trap.finish() != 0) return 0;
        return id;
    }

    static bool outputHasMode(XRROutputInfo* info, RRMode mode) {
        for (int i = 0; i < info->nmode; ++i)
            if (info->modes[i] == mode) return true;
        return false;
    }

    void addModeToOutput(State& st, RROutput out, RRMode mode) {
        XRROutputInfo* info = XRRGetOutputInfo(dpy, st.res.get(), out);
        bool has = info && outputHasMode(info, mode);
        if (info) XRRFreeOutputInfo(info);
        if (!has) XRRAddOutputMode(dpy, out, mode);
    }

    RRCrtc freeCrtcFor(State& st, RROutput out) {
        XRROutputInfo* info = XRRGetOutputInfo(dpy, st.res.get(), out);
        if (!info) return 0;
        RRCrtc found = info->crtc;
        for (int i = 0; i < info->ncrtc && found == 0; ++i) {
            XRRCrtcInfo* c = XRRGetCrtcInfo(dpy, st.res.get(), info->crtcs[i]);
            if (c && c->noutput == 0) found = info->crtcs[i];
            if (c) XRRFreeCrtcInfo(c);
        }
        XRRFreeOutputInfo(info);
        return found;
    }

    std::string virtualModeName(DisplayID id, const ModeEntry& m) {
        return fmt::format("{}x{}_{:.0f}-duvela-{:x}", m.pixelWidth, m.pixelHeight,
                           m.refreshRate * 100, id);
    }

    // Removes from the output every mode this display added that is not in `keep`.
    void pruneVirtualModes(State& st, RROutput out, DisplayID id, const std::vector<RRMode>& keep) {
        std::string suffix = fmt::format("-duvela-{:x}", id);
        XRROutputInfo* info = XRRGetOutputInfo(dpy, st.res.get(), out);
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
            ErrorTrap trap(*connection);
            XRRDeleteOutputMode(dpy, out, m);
            XRRDestroyMode(dpy, m);
            trap.finish();
        }
    }

    // Writes the displays of `st` (pixel targets, modes, activity) to the server: screen size,
    // CRTCs, monitors and the registry. Positions are shifted so that the root starts at 0.
    std::int32_t commit(State& st) {
        std::int64_t minX = 0, minY = 0;
        bool any = false;
        for (const auto& d : st.displays) {
            if (!d.active || d.pixels.width <= 0) continue;
            minX = any ? std::min(minX, d.pixels.x) : d.pixels.x;
            minY = any ? std::min(minY, d.pixels.y) : d.pixels.y;
            any = true;
        }
        if (!any) return DisplayResult::cannotComplete;
        std::int64_t width = 1, height = 1;
        for (auto& d : st.displays) {
            d.pixels.x -= minX;
            d.pixels.y -= minY;
            if (d.active && d.pixels.width > 0) {
                width = std::max(width, d.pixels.x + d.pixels.width);
                height = std::max(height, d.pixels.y + d.pixels.height);
            }
        }
        int minW = 0, minH = 0, maxW = 0, maxH = 0;
        XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH);
        if (width > maxW || height > maxH) return DisplayResult::rangeCheck;
        width = std::max<std::int64_t>(width, minW);
        height = std::max<std::int64_t>(height, minH);

        Disp* stretchHost = nullptr;
        bool needStretch = std::any_of(st.displays.begin(), st.displays.end(), [](const Disp& d) {
            return d.isVirtual && d.active && d.output == 0;
        });
        if (needStretch)
            for (auto& d : st.displays)
                if (!d.isVirtual && d.active) {
                    stretchHost = &d;
                    break;
                }
        if (needStretch && stretchHost == nullptr) return DisplayResult::cannotComplete;

        Window rootReturn;
        int gx = 0, gy = 0;
        unsigned gw = 0, gh = 0, border = 0, depth = 0;
        XGetGeometry(dpy, root, &rootReturn, &gx, &gy, &gw, &gh, &border, &depth);
        auto mm = [](std::int64_t px) { return static_cast<int>(std::lround(px * 25.4 / 96.0)); };
        ErrorTrap trap(*connection);
        if (width > gw || height > gh) {
            auto w = std::max<std::int64_t>(width, gw), h = std::max<std::int64_t>(height, gh);
            XRRSetScreenSize(dpy, root, static_cast<int>(w), static_cast<int>(h), mm(w), mm(h));
        }
        std::vector<RRMode> oldStretchModes;
        for (auto& d : st.displays) {
            if (d.isVirtual) continue;
            XRRCrtcInfo* c = XRRGetCrtcInfo(dpy, st.res.get(), d.crtc);
            if (!c) continue;
            RRMode currentMode = c->mode;
            int cx = c->x, cy = c->y;
            XRRFreeCrtcInfo(c);
            const auto* cm = st.modeInfo(currentMode);
            if (cm && startsWith(cm->name, kStretchModePrefix))
                oldStretchModes.push_back(currentMode);
            if (&d == stretchHost) {
                auto* own = st.modeInfo(d.mode);
                double rate = own ? modeRefresh(*own) : 60.0;
                RRMode stretch =
                    ensureMode(st, fmt::format("{}{}x{}", kStretchModePrefix, width, height), width,
                               height, rate);
                if (stretch == 0) return DisplayResult::failure;
                addModeToOutput(st, d.output, stretch);
                RROutput outs[] = {d.output};
                if (XRRSetCrtcConfig(dpy, st.res.get(), d.crtc, CurrentTime, 0, 0, stretch,
                                     d.rotation, outs, 1) != RRSetConfigSuccess)
                    return DisplayResult::failure;
                st.reg.stretch = Stretch{d.output, d.mode};
                std::erase(oldStretchModes, stretch);
            } else if (currentMode != d.mode || cx != d.pixels.x || cy != d.pixels.y) {
                RROutput outs[] = {d.output};
                if (XRRSetCrtcConfig(dpy, st.res.get(), d.crtc, CurrentTime,
                                     static_cast<int>(d.pixels.x), static_cast<int>(d.pixels.y),
                                     d.mode, d.rotation, outs, 1) != RRSetConfigSuccess)
                    return DisplayResult::failure;
                if (st.reg.stretch && st.reg.stretch->output == d.output) st.reg.stretch.reset();
            }
        }
        for (auto& d : st.displays) {
            if (!d.isVirtual) continue;
            auto& e = st.reg.entries[static_cast<std::size_t>(d.entry)];
            e.x = d.pixels.x;
            e.y = d.pixels.y;
            if (d.output == 0) continue;
            std::vector<RRMode> keep;
            RRMode mode = 0;
            for (std::size_t i = 0; i < e.modes.size(); ++i) {
                const auto& m = e.modes[i];
                RRMode id = ensureMode(st, virtualModeName(e.id, m), m.pixelWidth, m.pixelHeight,
                                       m.refreshRate);
                if (id == 0) continue;
                addModeToOutput(st, d.output, id);
                keep.push_back(id);
                if (static_cast<int>(i) == e.current) mode = id;
            }
            RRCrtc crtc = d.crtc != 0 ? d.crtc : freeCrtcFor(st, d.output);
            if (d.active && mode != 0 && crtc != 0) {
                RROutput outs[] = {d.output};
                if (XRRSetCrtcConfig(dpy, st.res.get(), crtc, CurrentTime,
                                     static_cast<int>(d.pixels.x), static_cast<int>(d.pixels.y),
                                     mode, RR_Rotate_0, outs, 1) != RRSetConfigSuccess)
                    return DisplayResult::failure;
            } else if (d.crtc != 0) {
                XRRSetCrtcConfig(dpy, st.res.get(), d.crtc, CurrentTime, 0, 0, None, RR_Rotate_0,
                                 nullptr, 0);
            }
            pruneVirtualModes(st, d.output, e.id, keep);
        }
        for (RRCrtc leftover : st.leftovers)
            XRRSetCrtcConfig(dpy, st.res.get(), leftover, CurrentTime, 0, 0, None, RR_Rotate_0,
                             nullptr, 0);
        XRRSetScreenSize(dpy, root, static_cast<int>(width), static_cast<int>(height), mm(width),
                         mm(height));
        for (RRMode m : oldStretchModes) {
            if (stretchHost == nullptr && st.reg.stretch) continue;
            for (const auto& d : st.displays)
                if (!d.isVirtual && d.output != 0) {
                    ErrorTrap modeTrap(*connection);
                    XRRDeleteOutputMode(dpy, d.output, m);
                    modeTrap.finish();
                }
            ErrorTrap modeTrap(*connection);
            XRRDestroyMode(dpy, m);
            modeTrap.finish();
        }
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
        if (stretchHost) {
            int mw = stretchHost->mmWidth ? static_cast<int>(stretchHost->mmWidth)
                                          : mm(stretchHost->pixels.width);
            int mh = stretchHost->mmHeight ? static_cast<int>(stretchHost->mmHeight)
                                           : mm(stretchHost->pixels.height);
            wanted.push_back({kHostMonitorName, stretchHost->pixels, mw, mh, stretchHost->output});
        }
        for (const auto& d : st.displays) {
            if (!d.isVirtual || d.output != 0 || !d.active) continue;
            const auto& e = st.reg.entries[static_cast<std::size_t>(d.entry)];
            const auto& m = e.modes[static_cast<std::size_t>(e.current)];
            // The physical size follows the density the display was made with.
            const auto& first = e.modes.front();
            const double perPixelW =
                first.pixelWidth ? e.widthMillimeters / first.pixelWidth : 25.4 / 96.0;
            const double perPixelH =
                first.pixelHeight ? e.heightMillimeters / first.pixelHeight : 25.4 / 96.0;
            wanted.push_back({monitorName(e.id), d.pixels,
                              static_cast<int>(std::lround(m.pixelWidth * perPixelW)),
                              static_cast<int>(std::lround(m.pixelHeight * perPixelH)), None});
        }
        for (const auto& [name, rect] : st.monitors) {
            if (!startsWith(name, "DUVELA-")) continue;
            auto it = std::find_if(wanted.begin(), wanted.end(),
                                   [&](const Wanted& w) { return w.name == name; });
            if (it != wanted.end() && it->rect == rect) {
                wanted.erase(it);
                continue;
            }
            XRRDeleteMonitor(dpy, root, XInternAtom(dpy, name.c_str(), False));
        }
        for (auto& w : wanted) {
            XRRMonitorInfo* info = XRRAllocateMonitor(dpy, w.output != None ? 1 : 0);
            info->name = XInternAtom(dpy, w.name.c_str(), False);
            info->primary = False;
            info->automatic = False;
            info->x = static_cast<int>(w.rect.x);
            info->y = static_cast<int>(w.rect.y);
            info->width = static_cast<int>(w.rect.width);
            info->height = static_cast<int>(w.rect.height);
            info->mwidth = w.mmW;
            info->mheight = w.mmH;
            if (w.output != None) info->outputs[0] = w.output;
            XRRSetMonitor(dpy, root, info);
            XRRFreeMonitors(info);
        }
        writeRegistry(st.reg);
        return trap.finish() == 0 ? DisplayResult::success : DisplayResult::failure;
    }

    std::int32_t commitGrabbed(State& st) {
        XGrabServer(dpy);
        auto code = commit(st);
        XUngrabServer(dpy);
        XSync(dpy, False);
        return code;
    }

    void removeDisplay(DisplayID id) {
        XGrabServer(dpy);
        State st = readState();
        auto it = std::find_if(st.reg.entries.begin(), st.reg.entries.end(),
                               [&](const Entry& e) { return e.id == id; });
        if (it != st.reg.entries.end()) {
            Disp* d = st.find(id);
            if (d && d->output != 0) {
                ErrorTrap trap(*connection);
                if (d->crtc != 0)
                    XRRSetCrtcConfig(dpy, st.res.get(), d->crtc, CurrentTime, 0, 0, None,
                                     RR_Rotate_0, nullptr, 0);
                pruneVirtualModes(st, d->output, id, {});
                trap.finish();
            }
            st.reg.entries.erase(it);
            std::erase_if(st.displays, [&](const Disp& x) { return x.id == id; });
            for (std::size_t i = 0, e = 0; i < st.displays.size(); ++i)
                if (st.displays[i].isVirtual) st.displays[i].entry = static_cast<int>(e++);
            if (commit(st) != DisplayResult::success) writeRegistry(st.reg);
        }
        XUngrabServer(dpy);
        owned.erase(id);
        ErrorTrap trap(*connection);
        XDestroyWindow(dpy, static_cast<Window>(id));
        trap.finish();
    }

    std::map<DisplayID, Snapshot> takeSnapshot(const State& st) {
        std::map<DisplayID, Snapshot> snap;
        for (const auto& d : st.displays)
            snap[d.id] =
                Snapshot{d.active ? d.points : DisplayRect{}, d.current, d.id == st.main, d.active};
        return snap;
    }

    void diffAndNotify() {
        State st = readState();
        auto now = takeSnapshot(st);
        // A display of ours that the server lost without our asking was ended by someone else.
        std::vector<std::function<void()>> ended;
        for (auto& [id, o] : owned) {
            auto it = now.find(id);
            bool active = it != now.end() && it->second.active;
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
                    if (old.bounds.x != s.bounds.x || old.bounds.y != s.bounds.y)
                        flags |= DisplayChange::moved;
                    if (old.mode != s.mode) flags |= DisplayChange::setMode;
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
        snapshot = std::move(now);
        haveSnapshot = true;
        auto callbacksCopy = callbacks;
        for (const auto& [id, flags] : changes)
            for (const auto& [token, cb] : callbacksCopy) cb(id, flags);
        for (auto& f : ended) f();
    }
};

class X11Configuration final : public DisplayConfiguration {
  public:
    explicit X11Configuration(std::weak_ptr<LinuxX11Display> display, LinuxX11Display::Impl* impl)
        : display_(std::move(display)), impl_(impl) {}

    std::int32_t setOrigin(DisplayID display, std::int32_t x, std::int32_t y) override {
        if (done_) return DisplayResult::cannotComplete;
        origins_[display] = {x, y};
        return DisplayResult::success;
    }

    std::int32_t complete(ConfigureScope) override {
        // An X server keeps an arrangement until it ends, which is the session's scope.
        auto owner = display_.lock();
        if (!owner || done_) return DisplayResult::invalidConnection;
        done_ = true;
        auto* impl = impl_;
        XGrabServer(impl->dpy);
        State st = impl->readState();
        if (st.displays.empty()) {
            XUngrabServer(impl->dpy);
            return DisplayResult::cannotComplete;
        }
        PixelRect main = st.displays.front().pixels;
        for (const auto& [id, origin] : origins_) {
            Disp* d = st.find(id);
            if (d == nullptr) {
                XUngrabServer(impl->dpy);
                return DisplayResult::illegalArgument;
            }
            if (id == st.main || !d->current) continue;
            auto [px, py] = DisplayLayout::pixelOriginFromPoints(
                origin.first, origin.second, d->current->width, d->current->height,
                d->current->pixelWidth, d->current->pixelHeight, main);
            d->pixels.x = px;
            d->pixels.y = py;
        }
        auto code = impl->commit(st);
        XUngrabServer(impl->dpy);
        XSync(impl->dpy, False);
        return code;
    }

    std::int32_t cancel() override {
        done_ = true;
        origins_.clear();
        return DisplayResult::success;
    }

  private:
    std::weak_ptr<LinuxX11Display> display_;
    LinuxX11Display::Impl* impl_;
    std::map<DisplayID, std::pair<std::int32_t, std::int32_t>> origins_;
    bool done_ = false;
};

std::expected<std::shared_ptr<LinuxX11Display>, std::string> LinuxX11Display::open(
    const std::string& displayName) {
    auto connection = LinuxX11Connection::open(displayName);
    if (!connection)
        return std::unexpected(fmt::format("X サーバーに接続できない（{}）",
                                           displayName.empty() ? "$DISPLAY" : displayName));
    auto impl = std::make_unique<Impl>();
    impl->connection = *connection;
    impl->dpy = impl->connection->display();
    impl->name = impl->connection->name();
    impl->screen = impl->connection->screen();
    impl->root = impl->connection->root();
    int major = 0, minor = 0;
    if (!XRRQueryExtension(impl->dpy, &impl->rrEventBase, &impl->rrErrorBase) ||
        !XRRQueryVersion(impl->dpy, &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return std::unexpected(std::string("X サーバーに RandR 1.5 が無い"));
    impl->registryAtom = XInternAtom(impl->dpy, kRegistryProperty, False);
    impl->utf8Atom = XInternAtom(impl->dpy, "UTF8_STRING", False);
    impl->edidAtom = XInternAtom(impl->dpy, "EDID", False);
    XRRSelectInput(impl->dpy, impl->root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XSelectInput(impl->dpy, impl->root, StructureNotifyMask | PropertyChangeMask);
    XSync(impl->dpy, False);
    return std::shared_ptr<LinuxX11Display>(new LinuxX11Display(std::move(impl)));
}

LinuxX11Display::LinuxX11Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LinuxX11Display::~LinuxX11Display() = default;

const std::string& LinuxX11Display::displayName() const {
    return impl_->name;
}
int LinuxX11Display::connectionNumber() const {
    return ConnectionNumber(impl_->dpy);
}

std::shared_ptr<ObjectRuntime> LinuxX11Display::runtime() {
    if (!runtime_) runtime_ = makeVirtualDisplayRuntime(shared_from_this());
    return runtime_;
}

std::optional<std::vector<DisplayID>> LinuxX11Display::onlineDisplays() {
    State st = impl_->readState();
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
    return impl_->factsOf(st, *d);
}

std::optional<std::vector<DisplayModeFacts>> LinuxX11Display::modes(DisplayID display) {
    State st = impl_->readState();
    const Disp* d = st.find(display);
    if (!d) return std::nullopt;
    std::vector<DisplayModeFacts> list;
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
        const auto* m = st.modeInfo(info->modes[i]);
        if (!m || startsWith(m->name, kStretchModePrefix)) continue;
        list.push_back({m->width, m->height, m->width, m->height, modeRefresh(*m), true, m->id});
    }
    XRRFreeOutputInfo(info);
    return list;
}

std::int32_t LinuxX11Display::setMode(DisplayID display, const DisplayModeFacts& mode) {
    auto* impl = impl_.get();
    XGrabServer(impl->dpy);
    State st = impl->readState();
    Disp* d = st.find(display);
    auto finish = [&](std::int32_t code) {
        XUngrabServer(impl->dpy);
        XSync(impl->dpy, False);
        return code;
    };
    if (!d) return finish(DisplayResult::illegalArgument);
    if (d->isVirtual) {
        auto& e = st.reg.entries[static_cast<std::size_t>(d->entry)];
        if (mode.modeID == 0 || mode.modeID > e.modes.size())
            return finish(DisplayResult::illegalArgument);
        const auto& m = e.modes[mode.modeID - 1];
        // A display left of (or above) the main one keeps the edge it shares with it.
        const PixelRect main = st.displays.front().pixels;
        if (d->active && d->pixels.x + d->pixels.width <= main.x)
            d->pixels.x += d->pixels.width - m.pixelWidth;
        if (d->active && d->pixels.y + d->pixels.height <= main.y)
            d->pixels.y += d->pixels.height - m.pixelHeight;
        e.current = static_cast<int>(mode.modeID - 1);
        d->pixels.width = m.pixelWidth;
        d->pixels.height = m.pixelHeight;
        d->active = true;
        return finish(impl->commit(st));
    }
    const auto* info = st.modeInfo(static_cast<RRMode>(mode.modeID));
    if (!info) return finish(DisplayResult::illegalArgument);
    d->mode = info->id;
    d->pixels.width = info->width;
    d->pixels.height = info->height;
    return finish(impl->commit(st));
}

std::pair<std::int32_t, std::unique_ptr<DisplayConfiguration>>
LinuxX11Display::beginConfiguration() {
    return {DisplayResult::success,
            std::make_unique<X11Configuration>(weak_from_this(), impl_.get())};
}

std::vector<WindowFacts> LinuxX11Display::onScreenWindows() {
    Display* dpy = impl_->dpy;
    State st = impl_->readState();
    const PixelRect main = st.displays.empty() ? PixelRect{} : st.displays.front().pixels;
    auto atom = [&](const char* name) { return XInternAtom(dpy, name, False); };
    auto windowList = [&](Window w, Atom property) {
        std::vector<Window> list;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, w, property, 0, 1 << 16, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
            data && format == 32)
            for (unsigned long i = 0; i < count; ++i)
                list.push_back(static_cast<Window>(reinterpret_cast<unsigned long*>(data)[i]));
        if (data) XFree(data);
        return list;
    };
    // With a window manager its stacking list (bottom to top); without one the root's children.
    auto windows = windowList(impl_->root, atom("_NET_CLIENT_LIST_STACKING"));
    if (windows.empty()) {
        Window rootReturn = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(dpy, impl_->root, &rootReturn, &parent, &children, &n))
            windows.assign(children, children + n);
        if (children) XFree(children);
    }
    const Atom typeAtom = atom("_NET_WM_WINDOW_TYPE"), pidAtom = atom("_NET_WM_PID");
    const Atom desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP"),
               dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    std::vector<WindowFacts> result;
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        ErrorTrap trap(*impl_->connection);
        XWindowAttributes attrs{};
        bool ok = XGetWindowAttributes(dpy, *it, &attrs) != 0;
        if (trap.finish() != 0 || !ok || attrs.map_state != IsViewable ||
            attrs.c_class == InputOnly)
            continue;
        auto types = windowList(*it, typeAtom);
        if (std::find(types.begin(), types.end(), desktop) != types.end()) continue;
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(dpy, *it, impl_->root, 0, 0, &rx, &ry, &child);
        WindowFacts w;
        w.number = static_cast<std::int64_t>(*it);
        w.layer = std::find(types.begin(), types.end(), dock) != types.end() ? 20
                  : attrs.override_redirect                                  ? 25
                                                                             : 0;
        auto pids = windowList(*it, pidAtom);
        w.pid = pids.empty() ? 0 : static_cast<std::int64_t>(pids.front());
        XClassHint hint{};
        if (XGetClassHint(dpy, *it, &hint)) {
            if (hint.res_class) w.owner = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        // The frame includes the border, as the window's outer bounds do.
        const int border = attrs.border_width;
        w.bounds = {static_cast<double>(rx - border - main.x),
                    static_cast<double>(ry - border - main.y),
                    static_cast<double>(attrs.width + 2 * border),
                    static_cast<double>(attrs.height + 2 * border)};
        result.push_back(std::move(w));
    }
    return result;
}

std::uint64_t LinuxX11Display::addReconfigurationCallback(ReconfigurationCallback callback) {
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

void LinuxX11Display::processEvents(double seconds) {
    Display* dpy = impl_->dpy;
    XFlush(dpy);
    if (XPending(dpy) == 0 && seconds > 0) {
        pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(std::ceil(seconds * 1000)));
    }
    bool relevant = false, screenChanged = false;
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == impl_->rrEventBase + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            relevant = true;
        } else if (event.type == impl_->rrEventBase + RRNotify) {
            relevant = true;
        } else if (event.type == ConfigureNotify && event.xconfigure.window == impl_->root) {
            // Adding or removing a monitor sends only this one.
            XRRUpdateConfiguration(&event);
            relevant = true;
            screenChanged = true;
        } else if (event.type == PropertyNotify && event.xproperty.atom == impl_->registryAtom) {
            relevant = true;
        }
    }
    if (relevant) impl_->diffAndNotify();
    if (screenChanged) {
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
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    Window window = XCreateWindow(impl->dpy, impl->root, -1, -1, 1, 1, 0, 0, InputOnly,
                                  CopyFromParent, CWOverrideRedirect, &attrs);
    if (window == 0) return std::nullopt;
    const unsigned char marker = 1;
    XChangeProperty(impl->dpy, window, impl->registryAtom, XA_CARDINAL, 8, PropModeReplace, &marker,
                    1);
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
        for (int i = 0; i < st.res->noutput && e.output == 0; ++i) {
            RROutput out = st.res->outputs[i];
            bool taken = std::any_of(st.reg.entries.begin(), st.reg.entries.end(),
                                     [&](const Entry& x) { return x.output == out; });
            XRROutputInfo* info = XRRGetOutputInfo(impl->dpy, st.res.get(), out);
            if (!info) continue;
            std::string name = info->name;
            bool spare = !taken && info->crtc == 0 &&
                         (startsWith(name, "DUMMY") || startsWith(name, "VIRTUAL"));
            XRRFreeOutputInfo(info);
            if (spare && impl->freeCrtcFor(st, out) != 0) e.output = out;
        }
    }
    st.reg.entries.push_back(std::move(e));
    impl->writeRegistry(st.reg);
    XUngrabServer(impl->dpy);
    XSync(impl->dpy, False);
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
        return ok;
    };
    Disp* d = st.find(display);
    if (!d || !d->isVirtual) return finish(false);
    auto& e = st.reg.entries[static_cast<std::size_t>(d->entry)];
    std::vector<ModeEntry> listed;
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
    const auto& first = listed.front();
    const PixelRect main = st.displays.front().pixels;
    if (e.current < 0 || !d->active) {
        // A new display goes right of everything, top-aligned with the main display.
        std::int64_t right = 0;
        for (const auto& x : st.displays)
            if (x.active && x.id != display) right = std::max(right, x.pixels.x + x.pixels.width);
        d->pixels.x = right;
        d->pixels.y = main.y;
    } else {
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
    d->current = DisplayModeFacts{
        first.width, first.height, first.pixelWidth, first.pixelHeight, first.refreshRate, true, 1};
    bool ok = impl->commit(st) == DisplayResult::success;
    if (ok) impl->owned[display].wasActive = true;
    return finish(ok);
}

void LinuxX11Display::removeVirtualDisplay(DisplayID display) {
    if (impl_->owned.contains(display)) impl_->removeDisplay(display);
}

}  // namespace duvela::platform
