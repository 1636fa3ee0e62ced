/*
 * Plays the display server from plain data: queries read the displays vector, and changes write to
 * it unless a public switch makes the call fail or do nothing. A virtual display takes two steps,
 * createVirtualDisplay to add it with its identity and limits, then applyVirtualDisplaySettings to
 * give it modes and make it active. No change here calls notify by itself, so a test that expects
 * a reconfiguration callback has to send it.
 */
#include "Platform/Display/ScriptedDisplaySystem.h"

#include <algorithm>

namespace duvela::platform {
namespace {

// Holds origins back until complete, which writes them to the displays and to appliedOrigins in
// the order they were set. Cancelling only raises the flag and leaves the displays as they were.
// It keeps a reference to the system, so it must not outlive it.
class ScriptedConfiguration final : public DisplayConfiguration {
  public:
    explicit ScriptedConfiguration(ScriptedDisplaySystem& system) : system_(system) {}
    DisplayOutcome setOrigin(DisplayID display, std::int32_t x, std::int32_t y) override {
        if (system_.setOriginError) return std::unexpected(*system_.setOriginError);
        origins_.push_back({display, {x, y}});
        return {};
    }
    DisplayOutcome complete(ConfigureScope) override {
        for (const auto& o : origins_) {
            system_.appliedOrigins.push_back(o);
            // An origin for an unknown display is still recorded above; only the move is skipped.
            if (auto* d = system_.find(o.first)) {
                d->facts.bounds.x = o.second.first;
                d->facts.bounds.y = o.second.second;
            }
        }
        return {};
    }
    DisplayOutcome cancel() override {
        system_.cancelled = true;
        return {};
    }

  private:
    ScriptedDisplaySystem& system_;
    std::vector<std::pair<DisplayID, std::pair<std::int32_t, std::int32_t>>> origins_;
};

}  // namespace

// The pointer goes into the displays vector, so adding or removing a display can make it invalid.
ScriptedDisplaySystem::Display* ScriptedDisplaySystem::find(DisplayID id) {
    for (auto& d : displays)
        if (d.facts.id == id) return &d;
    return nullptr;
}

void ScriptedDisplaySystem::addHost(DisplayID id, PointRect bounds, double refresh) {
    Display d;
    d.facts.id = id;
    d.facts.active = true;
    d.facts.main = displays.empty();
    d.facts.bounds = bounds;
    auto w = static_cast<std::int64_t>(bounds.width), h = static_cast<std::int64_t>(bounds.height);
    DisplayModeFacts mode{w, h, w, h, refresh, true, 1};
    d.facts.currentMode = mode;
    d.modes = {mode};
    displays.push_back(std::move(d));
}

void ScriptedDisplaySystem::notify(DisplayID id, std::uint32_t flags) {
    // Callbacks run from a copy so that one may add or remove callbacks without breaking the loop;
    // one removed during a round still gets that round's call.
    auto copy = callbacks_;
    for (const auto& [token, cb] : copy) cb(id, flags);
}

std::optional<std::vector<DisplayID>> ScriptedDisplaySystem::onlineDisplays() {
    if (onlineQueryFails) return std::nullopt;
    std::vector<DisplayID> ids;
    for (const auto& d : displays) ids.push_back(d.facts.id);
    return ids;
}

DisplayID ScriptedDisplaySystem::mainDisplay() {
    return displays.empty() ? 0 : displays.front().facts.id;
}

std::optional<DisplayFacts> ScriptedDisplaySystem::facts(DisplayID display) {
    auto* d = find(display);
    if (!d) return std::nullopt;
    return d->facts;
}

std::optional<std::vector<DisplayModeFacts>> ScriptedDisplaySystem::modes(DisplayID display) {
    auto* d = find(display);
    if (!d) return std::nullopt;
    return d->modes;
}

DisplayOutcome ScriptedDisplaySystem::setMode(DisplayID display, const DisplayModeFacts& mode) {
    auto* d = find(display);
    if (!d) return std::unexpected(DisplayError::illegalArgument);
    if (setModeError) return std::unexpected(*setModeError);
    // With this switch off the call reports success and changes nothing, like a server that
    // accepts a mode but ignores it.
    if (setModeTakesEffect) {
        d->facts.currentMode = mode;
        if (reportedRefresh) d->facts.currentMode->refreshRate = *reportedRefresh;
        d->facts.bounds.width = static_cast<double>(mode.width);
        d->facts.bounds.height = static_cast<double>(mode.height);
    }
    return {};
}

std::expected<std::unique_ptr<DisplayConfiguration>, DisplayError>
ScriptedDisplaySystem::beginConfiguration() {
    if (beginError) return std::unexpected(*beginError);
    // This is success with a null pointer, so a caller has to check the pointer as well as the
    // error.
    if (!beginYieldsTransaction) return nullptr;
    return std::make_unique<ScriptedConfiguration>(*this);
}

std::uint64_t ScriptedDisplaySystem::addReconfigurationCallback(ReconfigurationCallback callback) {
    callbacks_[nextToken_] = std::move(callback);
    return nextToken_++;
}

void ScriptedDisplaySystem::removeReconfigurationCallback(std::uint64_t token) {
    callbacks_.erase(token);
}

void ScriptedDisplaySystem::processEvents(double seconds) {
    ++processCalls;
    if (onProcess) onProcess(seconds);
}

std::optional<DisplayID> ScriptedDisplaySystem::createVirtualDisplay(
    const VirtualDisplayRequest& request) {
    if (createFails) return std::nullopt;
    Display d;
    d.facts.id = nextVirtualID++;
    d.facts.vendor = request.vendor;
    d.facts.model = request.product;
    d.facts.serial = request.serial;
    d.maxPixelsWide = request.maxPixelsWide;
    d.maxPixelsHigh = request.maxPixelsHigh;
    d.terminated = request.terminated;
    auto id = d.facts.id;
    displays.push_back(std::move(d));
    return id;
}

bool ScriptedDisplaySystem::applyVirtualDisplaySettings(
    DisplayID display, bool hiDPI, const std::vector<VirtualDisplayModeRequest>& requested) {
    auto* d = find(display);
    if (!d || !applyAnswer) return false;
    std::vector<DisplayModeFacts> listed;
    auto offer = [&](std::int64_t w, std::int64_t h, std::int64_t pw, std::int64_t ph, double r) {
        // A limit of 0 means no limit. With only a width limit of 3840 and hiDPI on, a request for
        // 2560 x 1440 loses its form at 5120 x 2880 pixels and keeps 1280 x 720 points at 2560 x
        // 1440 pixels.
        if ((d->maxPixelsWide && pw > d->maxPixelsWide) ||
            (d->maxPixelsHigh && ph > d->maxPixelsHigh))
            return;
        listed.push_back({w, h, pw, ph, r, true, listed.size() + 1});
    };
    forEachOfferedMode(requested, hiDPI, offer);
    if (listed.empty()) return false;
    d->modes = listed;
    d->facts.active = true;
    // An index past the end picks the last mode; the empty check above keeps size() - 1 from
    // wrapping.
    const auto& current = listed[std::min(applyCurrentIndex, listed.size() - 1)];
    d->facts.currentMode = current;
    if (reportedRefresh) d->facts.currentMode->refreshRate = *reportedRefresh;
    d->facts.bounds.width = static_cast<double>(current.width);
    d->facts.bounds.height = static_cast<double>(current.height);
    return true;
}

void ScriptedDisplaySystem::removeVirtualDisplay(DisplayID display) {
    removed.push_back(display);
    std::erase_if(displays, [&](const Display& d) { return d.facts.id == display; });
}

}  // namespace duvela::platform
