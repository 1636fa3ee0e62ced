// Where the virtual display sits among the machine's displays: moving it to the chosen side with
// pointer input held meanwhile, the check 0.4 s after each placement and the one retry 2 s after a
// refused one, the side of the phone's display on which the machine's displays lie, and the
// phone's screen information, logged when it changes.
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/PlacementRules.h"

namespace duvela {

// Reads the side from the displays' current bounds, not from placement_, so the answer can differ
// from the side that was asked for. It is empty when the rule names none.
std::optional<MacSide> DisplayShareEngine::detectMacSide(std::uint32_t displayID) {
    auto& displays = *services_.displays;
    const auto bounds = DisplayProbe::info(displays, displayID).bounds;
    std::vector<CGRectLike> others;
    for (const auto& r : DisplayArrangement::otherDisplayBounds(displays, displayID))
        others.push_back(CGRectLike::of(r));
    const auto mainBounds = DisplayProbe::info(displays, displays.mainDisplay()).bounds;
    return PlacementRules::macSide(CGRectLike::of(bounds), others, CGRectLike::of(mainBounds));
}

// The side is kept twice, in live_ and in the box; setting both here keeps them equal.
void DisplayShareEngine::setLiveMacSide(std::optional<MacSide> side) {
    live_.macSide = side;
    macSideBox_->set(side);
}

JSONValue DisplayShareEngine::displayBoundsFields(std::uint32_t displayID) {
    return CGRectLike::of(DisplayProbe::info(*services_.displays, displayID).bounds).jsonValue();
}

// Moves the display in steps: hold the pointer, hop to the main queue, place, release the hold,
// log, then plan the retry and the check. An empty isCurrent means that chain_ must still hold
// this display. If the engine is gone by then, done is dropped without being called.
void DisplayShareEngine::applyPlacement(std::uint32_t displayID, std::function<bool()> isCurrent,
                                        Done done) {
    if (!placement_) {
        if (done) done();
        return;
    }
    // The injector keeps its completion until the hold's time-out fires, long after a stop may
    // have let the engine go: what the completion holds is taken out when it first runs.
    struct Pending {
        std::function<bool()> isCurrent;
        Done done;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(isCurrent), std::move(done)});
    pointer_->beginLayoutChange(
        "placement", 0.5,
        [weak = weak_from_this(), main = services_.main, displayID, pending](bool) {
            main->post([weak, displayID, pending] {
                // Emptied before the engine is looked up, so the captured callables are released
                // at the end of this block even when the engine no longer exists.
                auto taken = std::exchange(*pending, {});
                auto self = weak.lock();
                if (!self) return;
                const auto placed = self->placeDisplayNow(displayID, taken.isCurrent);
                // Released whether or not the display was placed, and before the logging and
                // follow-up work.
                self->pointer_->endLayoutChange();
                if (placed) {
                    const auto [side, status] = *placed;
                    self->log("display_placed", {{"placement", std::string(rawValue(side))},
                                                 {"status", static_cast<std::int64_t>(status)},
                                                 {"bounds", self->displayBoundsFields(displayID)}});
                    // The flag goes in with the status and comes back updated, so the rule's
                    // answer both grants a retry and records that it was used.
                    const auto after =
                        PlacementRules::afterPlacement(status, self->placementRetried_);
                    self->placementRetried_ = after.retried;
                    if (after.retry) self->retryPlacement(displayID, side);
                    self->checkPlacementAfter(displayID);
                }
                if (taken.done) taken.done();
            });
        });
}

// An empty result means that nothing was tried, because the caller's display is no longer current
// or the placement was cleared meanwhile. A refused move still returns its side and status.
std::optional<std::pair<PhonePlacement, std::int32_t>> DisplayShareEngine::placeDisplayNow(
    std::uint32_t displayID, const std::function<bool()>& isCurrent) {
    if (isCurrent) {
        if (!isCurrent()) return std::nullopt;
    } else if (!chain_ || chain_->displayID() != displayID) {
        return std::nullopt;
    }
    if (!placement_) return std::nullopt;
    // Read at the moment of placing, so a side chosen during the pointer hold is the one applied.
    const auto side = *placement_;
    return std::pair(side, DisplayArrangement::apply(*services_.displays, displayID, side));
}

void DisplayShareEngine::retryPlacement(std::uint32_t displayID, PhonePlacement side) {
    after(2.0, nullptr, [displayID, side](DisplayShareEngine& e) {
        if (!e.chain_ || e.chain_->displayID() != displayID) return;
        // An empty placement_ differs from every side too, so clearing or changing the choice
        // within the 2 s drops this retry.
        if (e.placement_ != side) return;
        e.applyPlacement(displayID, nullptr, nullptr);
    });
}

// Publishes the side the display really ended on, whatever status the move returned. Nothing
// happens if chain_ does not hold this display when the 0.4 s are over.
void DisplayShareEngine::checkPlacementAfter(std::uint32_t displayID) {
    after(0.4, nullptr, [displayID](DisplayShareEngine& e) {
        if (!e.chain_ || e.chain_->displayID() != displayID) return;
        const auto side = e.detectMacSide(displayID);
        e.setLiveMacSide(side);
        e.log("display_placed_after",
              {{"bounds", e.displayBoundsFields(displayID)},
               {"mac_side", side ? JSONValue(std::string(json::enumName(*side))) : JSONValue()}});
        e.sendSessionSettings();
        e.notifyChange();
    });
}

void DisplayShareEngine::logScreenInfo(std::uint32_t displayID) {
    for (const auto& screen : services_.screens()) {
        if (screen.displayID != displayID) continue;
        auto fields = PlacementRules::screenInfoFields(
            screen.name, services_.screensHaveSeparateSpaces, screen.frame, screen.visibleFrame);
        if (lastScreenInfo_ == fields) return;
        // The copy must come before the log call, which moves the fields away; the next call
        // compares against it.
        lastScreenInfo_ = fields;
        log("phone_screen_info", std::move(fields));
        return;
    }
}

}  // namespace duvela
