/*
 * Turns what the display service reports into plain records and JSON, switches a display to an
 * exactly described mode, and works out which display a window mostly lies on. Data flows one way:
 * online ids become DisplayInfo records, the bounds of the active ones become rectangles, and each
 * window's rectangle is measured against them. Failed queries collapse into empty lists or default
 * fields, so callers see "nothing there" rather than an error. Nothing is kept between calls, so
 * two calls may see different displays.
 */
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"

#include <algorithm>

#include "DuvelaCommon/CGRectLike.h"
#include "DuvelaCommon/HostClock.h"

namespace duvela {

bool DisplayInfo::isOwnVirtualDisplay() const {
    // Judged by the vendor number alone, so a record left at its defaults (vendor 0) counts as
    // foreign.
    return vendor == ownDisplayVendorID;
}

JSONValue DisplayInfo::logFields() const {
    return JSONValue::object({
        {"id", id},
        {"active", isActive},
        {"main", isMain},
        {"builtin", isBuiltin},
        {"asleep", isAsleep},
        {"vendor", vendor},
        {"model", model},
        {"serial", serial},
        {"bounds", CGRectLike::of(bounds).jsonValue()},
        {"mode_w", modeWidth},
        {"mode_h", modeHeight},
        {"pixel_w", pixelWidth},
        {"pixel_h", pixelHeight},
        {"refresh", refreshRate},
        {"rotation", rotation},
        {"mirror_of", mirrorOf},
        {"duvela", isOwnVirtualDisplay()},
    });
}

JSONValue DisplayInfo::redactedLogFields() const {
    auto fields = logFields();
    if (isOwnVirtualDisplay()) return fields;
    // logFields() builds an object, so asObject() has something to point to; the copy is what
    // loses the serial.
    auto object = *fields.asObject();
    object.erase("serial");
    return JSONValue(std::move(object));
}

std::vector<std::uint32_t> DisplayProbe::onlineDisplayIDs(platform::DisplaySystem& system) {
    // A failed query looks the same as no displays, so isOnline() also answers false when the list
    // could not be read.
    return system.onlineDisplays().value_or(std::vector<std::uint32_t>{});
}

bool DisplayProbe::isOnline(platform::DisplaySystem& system, std::uint32_t id) {
    auto ids = onlineDisplayIDs(system);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

DisplayInfo DisplayProbe::info(platform::DisplaySystem& system, std::uint32_t id) {
    DisplayInfo info;
    info.id = id;
    if (id == 0) return info;
    auto facts = system.facts(id);
    // The record keeps the id but has default fields, with isActive false, so placements() leaves
    // it out.
    if (!facts) return info;
    info.isActive = facts->active;
    info.isMain = facts->main;
    info.isBuiltin = facts->builtin;
    info.isAsleep = facts->asleep;
    info.vendor = facts->vendor;
    info.model = facts->model;
    info.serial = facts->serial;
    info.bounds = facts->bounds;
    if (facts->currentMode) {
        info.modeWidth = facts->currentMode->width;
        info.modeHeight = facts->currentMode->height;
        info.pixelWidth = facts->currentMode->pixelWidth;
        info.pixelHeight = facts->currentMode->pixelHeight;
        info.refreshRate = facts->currentMode->refreshRate;
    }
    info.rotation = facts->rotation;
    info.mirrorOf = facts->mirrorOf;
    return info;
}

std::vector<DisplayInfo> DisplayProbe::allDisplays(platform::DisplaySystem& system) {
    std::vector<DisplayInfo> result;
    // A display whose facts are gone by the time it is asked still gets an entry, holding just its
    // id.
    for (auto id : onlineDisplayIDs(system)) result.push_back(info(system, id));
    return result;
}

JSONValue::Array DisplayModeControl::modeList(platform::DisplaySystem& system, std::uint32_t id) {
    JSONValue::Array list;
    for (const auto& m : system.modes(id).value_or(std::vector<platform::DisplayModeFacts>{}))
        list.push_back(JSONValue::object({{"w", m.width},
                                          {"h", m.height},
                                          {"pw", m.pixelWidth},
                                          {"ph", m.pixelHeight},
                                          {"refresh", m.refreshRate},
                                          {"usable", m.usableForDesktop}}));
    return list;
}

bool DisplayModeControl::refreshMatches(double modeRate, std::optional<double> requested) {
    // A mode that reports no positive rate fits whatever is requested. Otherwise the gap must stay
    // under 0.5: 59.94 fits a request for 60, 59.5 does not.
    return !requested || !(modeRate > 0) || std::abs(modeRate - *requested) < 0.5;
}

std::optional<std::int32_t> DisplayModeControl::select(platform::DisplaySystem& system,
                                                       std::uint32_t id, std::int64_t width,
                                                       std::int64_t height, std::int64_t pixelWidth,
                                                       std::int64_t pixelHeight, bool requireUsable,
                                                       std::optional<double> refreshRate) {
    auto modes = system.modes(id);
    if (!modes) return std::nullopt;
    // The first fit in the service's order wins, not the nearest rate: with 60 requested, a 59.94
    // mode listed before a 60 one is taken. A switch that fails still returns its code; an
    // unreadable mode list returns none, like no match.
    for (const auto& m : *modes) {
        if (m.width == width && m.height == height && m.pixelWidth == pixelWidth &&
            m.pixelHeight == pixelHeight && (!requireUsable || m.usableForDesktop) &&
            refreshMatches(m.refreshRate, refreshRate))
            return platform::statusCode(system.setMode(id, m));
    }
    return std::nullopt;
}

std::optional<double> DisplayModeControl::waitPumpingEvents(double timeoutSeconds,
                                                            double sliceSeconds,
                                                            const std::function<bool()>& condition,
                                                            const EventPump& pump) {
    const auto start = HostClock::nowNs();
    auto elapsed = [&] { return static_cast<double>(HostClock::nowNs() - start) / 1e9; };
    // Bounded in count as well as time: a pump that does not let time pass must not hang.
    const auto maxSlices =
        static_cast<long>(timeoutSeconds / std::max(sliceSeconds, 1e-4)) * 4 + 1000;
    // The condition is tested before the clock, so one that comes true during the last slice still
    // counts, and the seconds returned may exceed the time-out.
    for (long slice = 0; !condition(); ++slice) {
        if (elapsed() > timeoutSeconds || slice > maxSlices) return std::nullopt;
        if (pump) pump(sliceSeconds);
    }
    return elapsed();
}

std::optional<WindowGeometry::Choice> WindowGeometry::displayFor(
    const PointRect& rect, std::span<const std::pair<std::uint32_t, PointRect>> displays) {
    std::optional<Choice> best;
    for (const auto& [id, b] : displays) {
        const double x0 = std::max(rect.x, b.x), y0 = std::max(rect.y, b.y);
        const double x1 = std::min(rect.x + rect.width, b.x + b.width);
        const double y1 = std::min(rect.y + rect.height, b.y + b.height);
        const double w = x1 - x0, h = y1 - y0;
        // Rectangles that merely touch have no overlap; the negated tests also drop NaN sizes.
        if (!(w > 0) || !(h > 0)) continue;
        // The largest overlap wins and a tie keeps the earlier display. A window 400 wide and 500
        // high at x 1800, across displays meeting at x 1920, covers 60000 and 140000, so the right
        // one is chosen.
        if (!best || w * h > best->area) best = Choice{id, w * h};
    }
    return best;
}

std::vector<WindowInfo> WindowProbe::windows(platform::DisplaySystem& system) {
    std::vector<WindowInfo> result;
    for (const auto& w : system.onScreenWindows()) {
        // Ordinary application windows lie on layer 0; menus, the Dock and overlays sit on others.
        if (w.layer != 0) continue;
        result.push_back({w.number,
                          w.pid,
                          w.owner.value_or("?"),
                          w.layer,
                          {w.bounds.x, w.bounds.y, w.bounds.width, w.bounds.height}});
    }
    return result;
}

std::vector<WindowProbe::Placement> WindowProbe::placements(
    platform::DisplaySystem& system, std::optional<std::vector<DisplayInfo>> displays) {
    // A list passed in is used as it is, even when empty, and then no window gets a display.
    // Passing one keeps the placements in step with records the caller already holds.
    auto list = displays ? std::move(*displays) : DisplayProbe::allDisplays(system);
    std::vector<std::pair<std::uint32_t, PointRect>> active;
    for (const auto& d : list)
        if (d.isActive) active.emplace_back(d.id, d.bounds);
    std::vector<Placement> result;
    for (auto& w : windows(system)) {
        // Chosen before the window is moved into the result, since it reads the window's bounds.
        auto choice = WindowGeometry::displayFor(w.bounds, active);
        result.push_back({std::move(w), choice ? std::optional(choice->displayID) : std::nullopt});
    }
    return result;
}

}  // namespace duvela
