/*
 * Builds a snapshot of the server's displays from RandR, the registry property and the monitors.
 * The registry is read and cleared of dead entries first, because it decides which outputs count
 * as hosts, which one is stretched and which virtual displays exist. Hosts are then collected with
 * the primary output in front, virtual displays follow, and the bounds in points are computed last
 * from the finished list. The first display is the main one throughout. A snapshot without
 * resources stands for a failed read, so callers test that before using the mode lookups.
 */
#include "Platform/Display/LinuxX11State.h"

#include <X11/Xatom.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "Platform/Display/DisplayLayout.h"

namespace duvela::platform::x11 {
namespace {

using ErrorTrap = LinuxX11Connection::ErrorTrap;

// The value is a bit mask that can also carry reflection bits, so single bits are tested instead
// of comparing the whole. Reflection alone gives 0.
double rotationDegrees(Rotation r) {
    if (r & RR_Rotate_90) return 90;
    if (r & RR_Rotate_180) return 180;
    if (r & RR_Rotate_270) return 270;
    return 0;
}

// Takes the identity from bytes 8 to 15 and leaves the fields at 0 when the block is too short or
// lacks the fixed header. The vendor is stored high byte first, the product and serial low byte
// first: product bytes 0x34 0x12 give 0x1234.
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

// The id is written in upper-case hexadecimal, so 4194305 becomes DUVELA-400001. State reading
// finds a display's monitor again by this exact text.
std::string monitorName(DisplayID id) {
    return fmt::format("DUVELA-{:X}", id);
}

// Pixel clock divided by the total pixels of a frame, blanking included: 148500000 / (2200 * 1125)
// is 60. Double scan sends each line twice and so halves the rate; interlacing sends half the
// lines per field and so doubles it. Zero totals give 0 instead of a division by zero.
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

// The pointer goes into the displays vector and is valid only until that vector changes.
Disp* State::find(DisplayID id) {
    for (auto& d : displays)
        if (d.id == id) return &d;
    return nullptr;
}

// Needs a state that has resources, as modeNamed does; the result belongs to them and lives no
// longer than they do.
const XRRModeInfo* State::modeInfo(RRMode id) const {
    for (int i = 0; i < res->nmode; ++i)
        if (res->modes[i].id == id) return &res->modes[i];
    return nullptr;
}

const XRRModeInfo* State::modeNamed(const std::string& name) const {
    for (int i = 0; i < res->nmode; ++i)
        if (name == res->modes[i].name) return &res->modes[i];
    return nullptr;
}

const PixelRect* State::monitor(const std::string& name) const {
    for (const auto& [n, r] : monitors)
        if (n == name) return &r;
    return nullptr;
}

void State::computePoints() {
    if (displays.empty()) return;
    // A copy, used as the reference for every display's conversion, the main one's included.
    PixelRect mainPixels = displays.front().pixels;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        auto& d = displays[i];
        std::int64_t w = d.current ? d.current->width : 0;
        std::int64_t h = d.current ? d.current->height : 0;
        d.points = DisplayLayout::pointsFromPixels(d.pixels, w, h, mainPixels);
        d.mirrorOf = 0;
        // A host mirrors the first earlier active host with exactly the same pixel rectangle.
        // Looking only backwards keeps the main display from mirroring anything, and three equal
        // rectangles all lead to the first. Virtual displays take no part on either side.
        for (std::size_t j = 0; j < i && d.active; ++j)
            if (!displays[j].isVirtual && !d.isVirtual && displays[j].active &&
                displays[j].pixels == d.pixels) {
                d.mirrorOf = displays[j].id;
                break;
            }
    }
}

DisplayFacts State::factsOf(const Disp& d) const {
    DisplayFacts f;
    f.id = d.id;
    f.active = d.active;
    f.main = d.id == main;
    f.builtin = d.builtin;
    f.vendor = d.vendor;
    f.model = d.model;
    f.serial = d.serial;
    // An inactive display reports empty bounds in points, while its pixel rectangle is passed on
    // as it is.
    f.bounds = d.active ? d.points : PointRect{};
    f.pixelBounds = d.pixels;
    f.currentMode = d.current;
    f.rotation = rotationDegrees(d.rotation);
    f.mirrorOf = d.mirrorOf;
    // A virtual display goes by its RandR monitor here, not by the name it was created with.
    f.name = d.isVirtual ? d.monitor : d.name;
    return f;
}

std::optional<Server> Server::on(std::shared_ptr<LinuxX11Connection> connection) {
    Server server;
    server.dpy = connection->display();
    server.root = connection->root();
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(server.dpy, &eventBase, &errorBase) ||
        !XRRQueryVersion(server.dpy, &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return std::nullopt;
    server.registryAtom = XInternAtom(server.dpy, registryProperty, False);
    server.utf8Atom = XInternAtom(server.dpy, "UTF8_STRING", False);
    server.edidAtom = XInternAtom(server.dpy, "EDID", False);
    // Asked after the atom requests, since their results mean nothing if the connection went away
    // meanwhile.
    if (connection->lost()) return std::nullopt;
    server.connection = std::move(connection);
    return server;
}

Registry Server::readRegistry() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Registry reg;
    // The length counts 32-bit units, so up to 4 MiB is read. A missing property or one not made
    // of bytes leaves the registry empty.
    if (XGetWindowProperty(dpy, root, registryAtom, 0, 1 << 20, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && format == 8)
        reg = decodeRegistry(std::string_view(reinterpret_cast<const char*>(data), count));
    if (data) XFree(data);
    return reg;
}

void Server::writeRegistry(const Registry& reg) {
    auto text = encodeRegistry(reg);
    XChangeProperty(dpy, root, registryAtom, utf8Atom, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
}

// The registry atom also serves as a mark on each display's window. An existing window without
// that property leaves the type at None, and a destroyed one raises an X error, which the trap
// turns into a result; Xlib's default handler would end the process.
bool Server::windowAlive(Window w) {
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

State Server::readState() {
    State st;
    if (connection->lost()) return st;
    // The Current variant returns what the server already knows and does not make it probe the
    // outputs again, which can be slow.
    st.res.reset(XRRGetScreenResourcesCurrent(dpy, root));
    st.reg = readRegistry();
    // Displays of copies whose connection ended are gone with their window.
    std::erase_if(st.reg.entries, [&](const Entry& e) { return !windowAlive(e.id); });
    int nmon = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, False, &nmon);
    for (int i = 0; i < nmon; ++i) {
        char* n = XGetAtomName(dpy, mons[i].name);
        st.monitors.emplace_back(n ? n : "",
                                 PixelRect{mons[i].x, mons[i].y, mons[i].width, mons[i].height});
        if (n) XFree(n);
    }
    if (mons) XRRFreeMonitors(mons);
    // A connection lost half-way leaves replies that are not the server's.
    if (!st.res || connection->lost()) {
        // Dropping the resources is what tells callers that this state is unusable.
        st.res.reset();
        return st;
    }

    RROutput primary = XRRGetOutputPrimary(dpy, root);
    std::vector<Disp> hosts;
    std::map<RROutput, std::pair<RRCrtc, std::string>> outputs;
    for (int i = 0; i < st.res->noutput; ++i) {
        RROutput out = st.res->outputs[i];
        XRROutputInfo* info = XRRGetOutputInfo(dpy, st.res.get(), out);
        if (!info) continue;
        // Recorded before the skip below, because the virtual displays look up their output's CRTC
        // and name here.
        outputs[out] = {info->crtc, info->name};
        // An output driven for a registry entry is listed later as that virtual display, so it
        // must not appear as a host too.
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
        d.monitor = d.name;
        d.mmWidth = info->mm_width;
        d.mmHeight = info->mm_height;
        d.builtin =
            startsWith(d.name, "eDP") || startsWith(d.name, "LVDS") || startsWith(d.name, "DSI");
        XRRFreeOutputInfo(info);
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, st.res.get(), d.crtc);
        if (!crtc) continue;
        d.active = crtc->mode != 0;
        d.mode = crtc->mode;
        // A CRTC with such a mode whose output no living entry claims was left by an ended copy,
        // so it is noted for clearing and not listed. The stretch prefix has no dash before its
        // first word and does not match by itself, which keeps a stretched host in the list.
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
            d.monitor = hostMonitorName;
            if (const auto* area = st.monitor(hostMonitorName)) d.pixels = *area;
        }
        if (const auto* m = st.modeInfo(d.mode)) {
            d.current = DisplayModeFacts{m->width,        m->height, m->width, m->height,
                                         modeRefresh(*m), true,      d.mode};
            // Modes are described unrotated. A 1920 by 1080 mode turned by 90 degrees covers 1080
            // by 1920 root pixels, so both sizes are swapped before the rectangle takes them.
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
        if (XRRGetOutputProperty(dpy, out, edidAtom, 0, 64, False, False, AnyPropertyType, &type,
                                 &format, &count, &after, &data) == Success &&
            data && format == 8)
            parseEDID(data, static_cast<int>(count), d);
        if (data) XFree(data);
        // The front place makes this the main display. Without a primary output the first host in
        // server order leads.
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
        d.monitor = monitorName(e.id);
        d.entry = static_cast<int>(i);
        d.vendor = e.vendor;
        d.model = e.product;
        d.serial = e.serial;
        d.output = static_cast<RROutput>(e.output);
        if (auto it = outputs.find(d.output); d.output != 0 && it != outputs.end())
            d.monitor = it->second.second;
        // The registered place is a starting value; the position found on the server replaces it
        // below.
        d.pixels = {e.x, e.y, 0, 0};
        // The mode number handed out is the index plus one, so index 0 becomes 1 and no virtual
        // mode has number 0.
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
                // An output the server no longer lists gives CRTC 0 here, and the display then
                // stays inactive.
                d.crtc = outputs[d.output].first;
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
            } else {
                // A display on a grown screen is its monitor: another client deleted it, and
                // with it the display. The entry stays for its owner to clear away.
                continue;
            }
        }
        // The size in pixels stays, but a display that is not shown has no current mode.
        if (!d.active) d.current.reset();
        st.displays.push_back(std::move(d));
    }
    // Replies after a loss cannot be told from real ones, so everything collected is thrown away.
    if (connection->lost()) return State{};
    // With no host present the first virtual display becomes the main one.
    if (!st.displays.empty()) st.main = st.displays.front().id;
    st.computePoints();
    return st;
}

}  // namespace duvela::platform::x11
