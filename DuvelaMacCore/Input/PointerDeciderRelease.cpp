// The pointer decider's releases, cursor returns and periodic summaries: what ends a held button
// or scroll gesture when the phone can no longer end it, and what puts the cursor back.
#include <cmath>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaMacCore/Input/PointerDecider.h"

namespace duvela {

using platform::MouseButton;
using platform::MouseEvent;
using platform::MouseEventType;

namespace {

// `clickState` is the click count the event carries; callers ending a held press pass the
// decider's current one.
MouseEvent leftUp(DisplayPoint point, std::int64_t clickState) {
    return MouseEvent{MouseEventType::leftMouseUp, point, MouseButton::left, clickState};
}

MouseEvent releaseMove(DisplayPoint point) {
    return MouseEvent{MouseEventType::mouseMoved, point, MouseButton::left, 0};
}

}  // namespace

// Returns nothing when the cursor may be sent to `target`, otherwise the reason for the log. The
// order of the checks decides which reason is reported when several apply. An unknown cursor
// position gives "outside", just like a cursor off the display, and an unset `cursorReturnAllowed`
// refuses the return.
std::optional<std::string> PointerDecider::returnSkipReason(const Context& context,
                                                            DisplayPoint target) {
    if (!context.permitted) return "not_permitted";
    if (!context.bounds) return "no_display";
    if (context.cursor && contains(*context.bounds, *context.cursor)) {
        if (context.cursorReturnAllowed && context.cursorReturnAllowed(target)) return std::nullopt;
        return "no_return_display";
    }
    return "outside";
}

// Ends the button first and then handles the cursor, so the up comes before the return move in
// `actions`. With nothing held and no return to make, the result has neither actions nor log.
PointerDecider::Result PointerDecider::release(std::string_view reason, bool returnCursor,
                                               bool macAsleep, const Context& context) {
    Result result;
    scrollActive = false;
    if (buttonDown) {
        buttonDown = false;
        const DisplayPoint point = context.cursor ? *context.cursor
                                   : lastPoint    ? *lastPoint
                                                  : DisplayPoint{0, 0};
        result.actions.push_back(leftUp(point, clickState));
        // The up is in `actions` even without permission; the flag makes `releasePendingUp` issue
        // another one later.
        if (!context.permitted) pendingUp = true;
        result.logEvent = "pointer_released";
        result.log = LogFields{{"why", std::string(reason)}};
    }
    // The most specific return point wins: the gesture's, then the hover's, then the general one.
    // It must be copied before the resets below clear the first two.
    const std::optional<DisplayPoint> target = gestureReturn ? gestureReturn
                                               : hoverReturn ? hoverReturn
                                                             : returnPoint;
    gestureReturn.reset();
    hoverPoint.reset();
    hoverReturn.reset();
    // Without `returnCursor`, `returnPoint` survives for a later release, although the gesture and
    // hover points are already gone.
    if (returnCursor) {
        returnPoint.reset();
        if (target) {
            if (macAsleep) {
                deferredReturn = target;
                // A log exists here only if a button was released above. The return is then added
                // to that entry; otherwise it gets an event of its own.
                if (result.log) {
                    (*result.log)["return_deferred"] = true;
                } else {
                    result.logEvent = "pointer_return_deferred";
                    result.log = LogFields{{"why", std::string(reason)}};
                }
            } else {
                // A return decided now replaces one postponed earlier, even if it ends up skipped,
                // so `returnDeferred` can't move the cursor a second time.
                deferredReturn.reset();
                const auto skip = returnSkipReason(context, *target);
                if (!skip) {
                    result.actions.push_back(releaseMove(*target));
                    trackpadPosted.reset();
                    trackpadBefore.reset();
                    trackpadExact.reset();
                    result.returnTarget = target;
                    if (result.log) {
                        (*result.log)["returned"] = true;
                    } else {
                        result.logEvent = "pointer_returned";
                        result.log = LogFields{{"why", std::string(reason)}};
                    }
                } else if (result.log) {
                    (*result.log)["return_skipped"] = *skip;
                } else {
                    result.logEvent = "pointer_return_skipped";
                    result.log = LogFields{{"why", std::string(reason)}, {"return_skipped", *skip}};
                }
            }
        }
    }
    return result;
}

// Does nothing, and logs nothing, unless a button or scroll is active. Both can end in one call,
// sharing one log entry and one cursor return.
PointerDecider::Result PointerDecider::releaseAll(std::string_view reason, const Context& context,
                                                  bool macAsleep) {
    Result result;
    if (!buttonDown && !scrollActive) return result;
    result.logEvent = "pointer_released";
    result.log = LogFields{{"why", std::string(reason)}};
    const auto& cursor = context.cursor;
    const auto& bounds = context.bounds;
    bool movedByUser = false;
    if (buttonDown) {
        buttonDown = false;
        // The up goes to the cursor if it is known, pulled onto the display when outside it.
        // Without a cursor it goes to the last point or the display's middle, and (0, 0) remains
        // only when nothing is known.
        DisplayPoint point{0, 0};
        if (cursor && bounds)
            point = contains(*bounds, *cursor) ? *cursor : clampPoint(*cursor, *bounds);
        else if (cursor)
            point = *cursor;
        else if (bounds)
            point = clampPoint(lastPoint ? *lastPoint : middle(*bounds), *bounds);
        else if (lastPoint)
            point = *lastPoint;
        result.actions.push_back(leftUp(point, clickState));
        if (!context.permitted) pendingUp = true;
        lastPoint = point;
        // True only for a cursor off the display, more than 2 points from the up and not near
        // where it was before the press. With bounds ending at x = 1000, a cursor at 1300 is
        // clamped about 300 points away and counts as moved; one at 1001 doesn't.
        movedByUser = bounds && cursor && !within2(*cursor, point) &&
                      !(pressBefore && within2(*cursor, *pressBefore)) &&
                      !contains(*bounds, *cursor);
    }
    if (scrollActive) {
        if (bounds && !movedByUser) movedByUser = scrollMovedByUser(context, &*bounds);
        // Leftover wheel fractions are dropped so they don't add to the next gesture.
        scroll = {};
        scrollActive = false;
        scrollMomentary = false;
    }
    // Postponing needs all three: a sleeping computer, a cursor the user hasn't moved, and a
    // gesture return point. Anything else is settled at once by `returnAfterGesture`.
    if (!macAsleep || movedByUser || !gestureReturn) {
        returnAfterGesture(result, context, movedByUser);
    } else {
        deferredReturn = gestureReturn;
        gestureReturn.reset();
        (*result.log)["return_deferred"] = true;
    }
    return result;
}

PointerDecider::Result PointerDecider::releasePendingUp(const Context& context) {
    Result result;
    if (!pendingUp) return result;
    // Cleared before posting, so one pending up yields one event however often this is called.
    pendingUp = false;
    const DisplayPoint point = context.cursor ? *context.cursor
                               : lastPoint    ? *lastPoint
                                              : DisplayPoint{0, 0};
    result.actions.push_back(leftUp(point, 1));
    result.logEvent = "pointer_released";
    result.log = LogFields{{"why", "permission_restored"}};
    return result;
}

PointerDecider::Result PointerDecider::returnDeferred(const Context& context) {
    Result result;
    if (!deferredReturn) return result;
    const DisplayPoint target = *deferredReturn;
    // Forgotten before the check: a skipped return is logged once and not tried again.
    deferredReturn.reset();
    result.log = LogFields{{"why", "after_wake"}};
    if (const auto skip = returnSkipReason(context, target)) {
        result.logEvent = "pointer_return_skipped";
        (*result.log)["return_skipped"] = *skip;
    } else {
        result.actions.push_back(releaseMove(target));
        result.logEvent = "pointer_returned";
        result.returnTarget = target;
    }
    return result;
}

PointerDecider::Result PointerDecider::tickSummary(std::uint64_t nowNs, const Context& context,
                                                   std::int64_t droppedBeforeQueue) {
    // The limit is exclusive: a button silent for exactly 60 seconds stays held. A timeout returns
    // early, leaving the window counters for a later tick, and keeps the cursor where it is.
    if (buttonDown && lastMessageNs &&
        elapsedSeconds(nowNs, *lastMessageNs) > heldButtonTimeoutSeconds)
        return release("timeout", false, false, context);
    Result result;
    if (limitedInWindow > 0 || ignoredReleasesInWindow > 0 || droppedBeforeQueue > 0) {
        result.logEvent = "pointer_limited";
        // `count` covers both kinds of drop: 3 before the queue and 5 limited give 8, with
        // `before_queue` 3. Ignored releases aren't included, so `count` can be 0.
        result.log = LogFields{{"count", droppedBeforeQueue + limitedInWindow}};
        if (droppedBeforeQueue > 0) (*result.log)["before_queue"] = droppedBeforeQueue;
        if (ignoredReleasesInWindow > 0)
            (*result.log)["ignored_releases"] = ignoredReleasesInWindow;
        limitedInWindow = 0;
        ignoredReleasesInWindow = 0;
    }
    return result;
}

// Reading the summary also starts a new one: the totals are copied into the fields, then zeroed.
// Late releases alone are enough for a summary, with `dropped` at 0.
std::optional<LogFields> PointerDecider::lateSummary() {
    if (lateInWindow <= 0 && lateReleasesInWindow <= 0) return std::nullopt;
    LogFields fields{{"dropped", lateInWindow},
                     {"late_releases", lateReleasesInWindow},
                     {"max_age_ms", std::round(lateMaxAgeMs)}};
    if (lateSameJamInWindow > 0) fields.emplace("same_jam", lateSameJamInWindow);
    lateInWindow = 0;
    lateSameJamInWindow = 0;
    lateReleasesInWindow = 0;
    lateMaxAgeMs = 0;
    return fields;
}

}  // namespace duvela
