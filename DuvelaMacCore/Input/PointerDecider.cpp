/*
 * Decides which mouse and wheel events a phone pointer message becomes, and returns them with an
 * outcome and log fields instead of posting them. After admit has counted a message against the
 * rate limits, decide checks it in a fixed order, works out a target point and hands over to one
 * method per kind. State lives on between messages: the held button, the running scroll, the last
 * posted point and the place the cursor should go back to. Cursor readings in the context may lag
 * behind earlier posts, so several tests accept both the posted place and the place before it.
 */
#include "DuvelaMacCore/Input/PointerDecider.h"

#include <algorithm>
#include <cmath>

#include "DuvelaBase/ElapsedTime.h"

namespace duvela {

using platform::MouseButton;
using platform::MouseEvent;
using platform::MouseEventType;
using platform::WheelEvent;

namespace {

std::string wireName(PointerEventMessage::Kind kind) {
    return std::string(json::enumName(kind));
}

MouseEvent mouse(MouseEventType type, DisplayPoint point, MouseButton button,
                 std::int64_t clickState) {
    return MouseEvent{type, point, button, clickState};
}

MouseEvent moveTo(DisplayPoint point) {
    return mouse(MouseEventType::mouseMoved, point, MouseButton::left, 0);
}

// A phone delta as a fraction of its picture: at most one picture per message, 0 when missing.
double clampDelta(std::optional<double> d) {
    if (!d || !std::isfinite(*d)) return 0;
    return std::min(1.0, std::max(-1.0, *d));
}

// NaN fails these comparisons, so it counts as out of range.
bool inUnitRange(double x, double y) {
    return x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

}  // namespace

// Returns 1, 2 or 3 for a single, double or triple click. With an interval of 0.5 s, clicks on one
// spot at 0, 0.3, 0.6 and 0.9 s give 1, 2, 3 and 1 again.
std::int64_t ClickCounter::registerClick(std::uint64_t nowNs, DisplayPoint point,
                                         double intervalSeconds, double maxDistance) {
    // A time before the last click starts over, which also keeps the unsigned subtraction below
    // from wrapping.
    if (!lastNs || nowNs < *lastNs) {
        count = 1;
    } else {
        // Time and distance are measured from the previous click, not from the first of the
        // series.
        const double d = std::hypot(point.x - lastPoint.x, point.y - lastPoint.y);
        const double since = static_cast<double>(nowNs - *lastNs) / 1e9;
        if (since <= intervalSeconds && d <= maxDistance)
            count = count < 3 ? count + 1 : 1;
        else
            count = 1;
    }
    lastNs = nowNs;
    lastPoint = point;
    return count;
}

// Turns fractional scroll distances into whole wheel steps and carries the rest over. Three calls
// with dy 0.6 return 0, 1 and 0, leaving about 0.8. Truncation goes towards zero, so both
// directions behave alike. The vertical step comes first in the returned pair, although dx is the
// first argument.
std::pair<std::int32_t, std::int32_t> ScrollAccumulator::take(double dx, double dy) {
    // A non-finite delta would spoil the carried rest for good, so it is dropped and the rest is
    // left as it was.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return {0, 0};
    const double sx = dx + rx;
    const double sy = dy + ry;
    const double tx = std::trunc(sx);
    const double ty = std::trunc(sy);
    rx = sx - tx;
    ry = sy - ty;
    // Keeps the value inside the range of int32, without which the cast would be undefined.
    // Anything above the limit is lost, since only the fraction is carried.
    static constexpr double limit = 1'073'741'823.0;
    auto clamp = [](double v) { return static_cast<std::int32_t>(std::clamp(v, -limit, limit)); };
    return {clamp(ty), clamp(tx)};
}

std::string_view PointerDecider::rawValue(Outcome outcome) {
    return json::enumName(outcome);
}

std::optional<PointerDecider::Outcome> PointerDecider::outcome(std::string_view raw) {
    return json::enumFromName<Outcome>(raw);
}

// Gives the word to report for a press that did not go through as asked, or nothing. It reads the
// placed and why fields of the log, so renaming or dropping those fields changes the report as
// well as the log line.
std::optional<std::string> PointerDecider::Result::pressReport() const {
    auto logged = [&](const char* key) -> const JSONValue* {
        if (!log) return nullptr;
        auto it = log->find(key);
        return it == log->end() ? nullptr : &it->second;
    };
    switch (outcome) {
        case Outcome::posted: {
            // A posted press needs a report only when placeOnly moved the cursor without clicking.
            const JSONValue* placed = logged("placed");
            if (placed && placed->asBool() && *placed->asBool()) return "placed";
            return std::nullopt;
        }
        case Outcome::stale: {
            const JSONValue* why = logged("why");
            if (why && why->asString() && *why->asString() == "layout_changing")
                return "layout_changing";
            return "stale";
        }
        case Outcome::busy:
            return "busy";
        case Outcome::limited:
            return "limited";
        case Outcome::late:
            return "late";
        default:
            return std::nullopt;
    }
}

// The start of a scroll counts as a press, for the rate limit as well as for refusal logs.
bool PointerDecider::isPress(const PointerEventMessage& m) {
    return m.kind == Kind::click || m.kind == Kind::secondaryClick || m.kind == Kind::down ||
           (m.kind == Kind::scroll && m.phase == Phase::began);
}

bool PointerDecider::isRelease(const PointerEventMessage& m) {
    return m.kind == Kind::up || (m.kind == Kind::scroll && m.phase == Phase::ended);
}

// A message aimed at the cursor never asks for a return, even when returnsCursor is set.
bool PointerDecider::isReturnRequest(const PointerEventMessage& m) {
    return m.returnsCursor.value_or(false) && !m.atCursor.value_or(false);
}

DisplayPoint PointerDecider::middle(const PointRect& r) {
    return {r.x + r.width / 2, r.y + r.height / 2};
}

// The right and bottom edges are excluded, so a point on the border of two adjoining displays
// belongs to only one of them.
bool PointerDecider::contains(const PointRect& r, DisplayPoint p) {
    return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
}

// Compares each axis on its own, so the tolerated area is a square and not a circle.
bool PointerDecider::within2(DisplayPoint a, DisplayPoint b) {
    return std::fabs(a.x - b.x) <= nearPoints && std::fabs(a.y - b.y) <= nearPoints;
}

// Maps a 0 to 1 position to a whole point inside the rectangle. On a display 1440 wide that starts
// at 0, 0.5 gives 720, and 1.0 gives 1439 because 1440 would already lie outside. A non-finite
// coordinate becomes the middle of its axis.
DisplayPoint PointerDecider::mapPoint(double nx, double ny, const PointRect& r) {
    auto c = [](double v) {
        if (!std::isfinite(v)) return 0.5;
        if (v <= 0) return 0.0;
        return std::min(1.0, v);
    };
    return {std::floor(std::min(r.maxX() - 1, r.minX() + r.width * c(nx))),
            std::floor(std::min(r.maxY() - 1, r.minY() + r.height * c(ny)))};
}

// Keeps the fraction, unlike clampPoint: with a width of 1440 from 0, 12.4 stays 12.4 and 1500
// becomes 1439. A non-finite axis falls back to the middle.
DisplayPoint PointerDecider::clampExact(DisplayPoint p, const PointRect& r) {
    const DisplayPoint mid = middle(r);
    auto clamp = [](double v, double lo, double hi, double fallback) {
        if (!std::isfinite(v)) return fallback;
        return std::min(std::max(v, lo), hi - 1);
    };
    return {clamp(p.x, r.minX(), r.maxX(), mid.x), clamp(p.y, r.minY(), r.maxY(), mid.y)};
}

DisplayPoint PointerDecider::clampPoint(DisplayPoint p, const PointRect& r) {
    const DisplayPoint exact = clampExact(p, r);
    return {std::floor(exact.x), std::floor(exact.y)};
}

// Tells whether the phone was showing a picture of another shape than the current display mode.
// Only the aspect ratio counts: 960x540 matches 1920x1080, while 1920x1080 against 1440x900 gives
// 1.78 / 1.6 = 1.11, more than 3 percent off. Missing or non-positive sizes count as not stale.
bool PointerDecider::isStaleFrame(const PointerEventMessage& m, const Context& context) {
    if (!m.frameWidth || !m.frameHeight || *m.frameWidth <= 0 || *m.frameHeight <= 0) return false;
    if (!context.modePixelSize || !(context.modePixelSize->height > 0)) return false;
    const double f = static_cast<double>(*m.frameWidth) / static_cast<double>(*m.frameHeight);
    const double mode = context.modePixelSize->width / context.modePixelSize->height;
    // A change between landscape and portrait is stale even when the ratios are close, such as
    // 1.01 against 0.99.
    if ((f > 1) != (mode > 1)) return true;
    return std::fabs(f / mode - 1) > 0.03;
}

// True while the last posted point can still stand for the cursor. A reading near trackpadBefore
// is accepted as one that does not show the post yet; a reading anywhere else means something else
// moved the cursor. Without a reading, the posted point is used.
bool PointerDecider::anchoredAtPosted(const Context& context, const PointRect& bounds) const {
    const auto& cursor = context.cursor;
    return trackpadPosted && contains(bounds, *trackpadPosted) &&
           (!cursor || within2(*cursor, *trackpadPosted) ||
            (trackpadBefore && within2(*cursor, *trackpadBefore)));
}

// Prefers the last posted point, then the cursor reading, then the middle of the display. The flag
// is false only for the middle, and decide then turns a click or down into a mere placement.
PointerDecider::Anchor PointerDecider::cursorAnchor(const Context& context,
                                                    const PointRect& bounds) const {
    if (anchoredAtPosted(context, bounds)) return {*trackpadPosted, true};
    if (context.cursor && contains(bounds, *context.cursor))
        return {clampPoint(*context.cursor, bounds), true};
    return {clampPoint(middle(bounds), bounds), false};
}

// With steps of 0.4 points from 10.0, the exact position runs 10.4, 10.8, 11.2, and the cursor
// moves on the third step; from the rounded point it would stay at 10 for ever. The exact value is
// used only while it still rounds to the posted point in these bounds.
DisplayPoint PointerDecider::relativeBase(const Context& context, const PointRect& bounds) const {
    // Movements smaller than a point add up on the unrounded position.
    if (anchoredAtPosted(context, bounds) && trackpadExact &&
        clampPoint(*trackpadExact, bounds) == *trackpadPosted)
        return *trackpadExact;
    return cursorAnchor(context, bounds).point;
}

// Guesses from the cursor reading whether the user has taken the mouse during a scroll. The order
// of the tests matters, as the places where this code itself put the cursor are ruled out first.
bool PointerDecider::scrollMovedByUser(const Context& context, const PointRect* bounds) const {
    const auto& cursor = context.cursor;
    // A momentary scroll puts the cursor back after each wheel step, so finding it at the return
    // point is expected.
    if (scrollMomentary && gestureReturn && cursor && within2(*cursor, *gestureReturn) &&
        !context.hardwareButtonDown)
        return false;
    // A pressed hardware button means the user's hand is on the mouse, unless the phone holds the
    // button itself.
    if (context.hardwareButtonDown && !buttonDown) return true;
    if (!cursor) return false;
    if (scrollMovedTo && within2(*cursor, *scrollMovedTo)) return false;
    // A reading at the place before the scroll is taken as an old one, not as a movement by the
    // user.
    if (scrollBefore && std::fabs(cursor->x - scrollBefore->x) <= nearPoints) {
        if (std::fabs(cursor->y - scrollBefore->y) <= nearPoints) return false;
        if (scrollMovedTo) return true;
    }
    if (scrollMovedTo) return true;
    // Reached only when the scroll did not move the cursor, as with a held button; then just
    // leaving the display counts.
    return bounds && !contains(*bounds, *cursor);
}

// Answers a release that has nothing to end or can't be carried out. One per interval is logged
// and the others are only counted, so repeated releases can't flood the log.
PointerDecider::Result PointerDecider::throttled(const PointerEventMessage& message,
                                                 std::uint64_t nowNs, Outcome outcome) {
    Result result;
    result.outcome = outcome;
    if (!lastIgnoredReleaseLogNs ||
        elapsedNs(nowNs, *lastIgnoredReleaseLogNs) > throttledLogIntervalNs - 1) {
        lastIgnoredReleaseLogNs = nowNs;
        result.log = LogFields{{"kind", wireName(message.kind)},
                               {"outcome", std::string(rawValue(outcome))}};
    } else {
        ignoredReleasesInWindow += 1;
    }
    return result;
}

// Only presses are logged; refused moves and drags can come in long runs.
PointerDecider::Result PointerDecider::refusal(Outcome outcome,
                                               const PointerEventMessage& message) {
    Result result;
    result.outcome = outcome;
    if (isPress(message))
        result.log = LogFields{{"kind", wireName(message.kind)},
                               {"outcome", std::string(rawValue(outcome))}};
    return result;
}

void PointerDecider::noteLateAge(double ageMs) {
    if (std::isfinite(ageMs)) lateMaxAgeMs = std::max(lateMaxAgeMs, ageMs);
}

// Counts late input without touching the button, scroll or return state, and returns no actions.
PointerDecider::Result PointerDecider::noteLate(std::optional<double> ageMs, bool sameJam) {
    lateInWindow += 1;
    if (sameJam) lateSameJamInWindow += 1;
    if (ageMs) noteLateAge(*ageMs);
    Result result;
    result.outcome = Outcome::late;
    return result;
}

bool PointerDecider::admit(const PointerEventMessage& message, std::uint64_t nowNs) {
    lastMessageNs = nowNs;
    // The window does not slide: it restarts with the first message that comes at least windowNs
    // after its start, and both counters go back to zero.
    if (elapsedNs(nowNs, windowStartNs) > windowNs - 1) {
        windowStartNs = nowNs;
        pressesInWindow = 0;
        movesInWindow = 0;
    }
    // Releases pass without being counted, since a refused one would leave a button or a scroll
    // hanging.
    if (isRelease(message)) return true;
    bool admitted;
    if (isPress(message)) {
        pressesInWindow += 1;
        admitted = pressesInWindow <= pressesPerWindow;
    } else {
        movesInWindow += 1;
        admitted = movesInWindow <= movesPerWindow;
    }
    if (!admitted) limitedInWindow += 1;
    return admitted;
}

// Appends the move back to where the cursor was before the gesture, or logs why it was left out.
// The log must be filled in before the call, because the result is added to it.
void PointerDecider::returnAfterGesture(Result& result, const Context& context, bool movedByUser) {
    if (!gestureReturn) return;
    const DisplayPoint target = *gestureReturn;
    // Cleared before the checks, so a gesture gets one attempt and a skipped return is not made up
    // for later.
    gestureReturn.reset();
    // The first reason that applies is the one logged. A missing cursorReturnAllowed function
    // counts as a no.
    std::optional<std::string> skip;
    if (!context.permitted)
        skip = "not_permitted";
    else if (!context.bounds)
        skip = "no_display";
    else if (movedByUser)
        skip = "moved_by_user";
    else if (!context.cursorReturnAllowed || !context.cursorReturnAllowed(target))
        skip = "no_return_display";
    if (!skip) {
        result.actions.push_back(moveTo(target));
        if (result.log) (*result.log)["returned"] = true;
        result.returnTarget = target;
        // The cursor has left the posted point, so that point must no longer serve as the base for
        // relative moves.
        trackpadPosted.reset();
        trackpadBefore.reset();
        trackpadExact.reset();
    } else if (result.log) {
        (*result.log)["return_skipped"] = *skip;
    }
}

void PointerDecider::endScrollAsStale(Result& result, const Context& context,
                                      const PointRect& bounds, bool layoutChanged) {
    // Has to be worked out before returnAfterGesture, which clears the gestureReturn that this
    // test reads.
    const bool movedByUser = scrollMovedByUser(context, &bounds);
    scrollActive = false;
    result.outcome = Outcome::stale;
    result.log = LogFields{{"kind", "scroll"}, {"moves", moves}, {"outcome", "stale"}};
    if (layoutChanged) (*result.log)["why"] = "layout_changed";
    returnAfterGesture(result, context, movedByUser);
}

// Emits the wheel event for one scroll message and, on the ended phase, closes the scroll. A dy of
// 0.01 on a display 900 high is 9 steps.
void PointerDecider::wheelStep(Result& result, const PointerEventMessage& message,
                               const Context& context, const PointRect& bounds, bool late) {
    std::int32_t v = 0;
    std::int32_t h = 0;
    // A late end still closes the scroll but adds no distance.
    if (!late)
        std::tie(v, h) = scroll.take(clampDelta(message.dx) * bounds.width,
                                     clampDelta(message.dy) * bounds.height);
    // Steps of zero send nothing, and their fraction waits in scroll for the next message.
    const bool wheel = scrollWheelAt && (v != 0 || h != 0) && contains(bounds, *scrollWheelAt);
    if (wheel) {
        // The cursor visits the scroll point just for this wheel event and goes back within the
        // same batch of actions.
        if (scrollMomentary && scrollMovedTo && gestureReturn) {
            result.actions.push_back(moveTo(*scrollMovedTo));
            result.actions.push_back(WheelEvent{v, h, scrollWheelAt});
            result.actions.push_back(moveTo(*gestureReturn));
        } else {
            // decideScroll has already stopped scrolls taken over by the user, so a cursor away
            // from the scroll point here is an old reading. The move is sent again and counted as
            // a stale read. The began phase is left out because its move is already in the
            // actions.
            if (message.phase != Phase::began && scrollMovedTo && context.cursor &&
                !within2(*context.cursor, *scrollMovedTo)) {
                result.actions.push_back(moveTo(*scrollMovedTo));
                scrollStaleReads += 1;
            }
            result.actions.push_back(WheelEvent{v, h, scrollWheelAt});
        }
        moves += 1;
    }
    if (message.phase == Phase::ended) {
        const bool movedByUser = scrollMovedByUser(context, &bounds);
        scroll = {};
        scrollActive = false;
        result.log = LogFields{{"kind", "scroll"}, {"moves", moves}, {"outcome", "posted"}};
        if (late) (*result.log)["late"] = true;
        if (scrollStaleReads >= 1) (*result.log)["stale_reads"] = scrollStaleReads;
        if (scrollMomentary) (*result.log)["momentary"] = true;
        // Cleared only after scrollMovedByUser and the log line have read it.
        scrollMomentary = false;
        returnAfterGesture(result, context, movedByUser);
    }
}

// The order of the checks is part of the behaviour: lateness, button release, layout change,
// target, permission, then position. A scroll end passes the layout check, so a running scroll can
// still be closed while the layout changes.
PointerDecider::Result PointerDecider::decide(const PointerEventMessage& m, std::uint64_t nowNs,
                                              const Context& context,
                                              std::optional<double> lateAgeMs,
                                              double doubleClickInterval) {
    const bool release = isRelease(m);
    const bool press = isPress(m);
    const bool atCursor = m.atCursor.value_or(false);
    Result result;

    // Late input.
    const bool late = lateAgeMs.has_value();
    // Late presses and moves are dropped here, so from this point on late can only be true for a
    // release.
    if (late && !release) {
        lateInWindow += 1;
        noteLateAge(*lateAgeMs);
        result.outcome = Outcome::late;
        return result;
    }
    // A late release counts only if there is a button or a scroll for it to end.
    if (late && (buttonDown || scrollActive)) {
        lateReleasesInWindow += 1;
        noteLateAge(*lateAgeMs);
    }

    // An up comes before every other check, so that a held button is always let go.
    if (m.kind == Kind::up) return decideUp(m, nowNs, context, late);

    const bool scrollEnd = m.kind == Kind::scroll && m.phase == Phase::ended;
    if (context.layoutChanging && !scrollEnd) {
        result.outcome = Outcome::stale;
        if (press)
            result.log = LogFields{
                {"kind", wireName(m.kind)}, {"outcome", "stale"}, {"why", "layout_changing"}};
        return result;
    }

    if (!context.enabled || !context.bounds) {
        // Ends the scroll, so its later messages are ignored even if the display comes back. A
        // scroll end also drops its return point, as no move can be made now.
        scrollActive = false;
        if (scrollEnd) {
            gestureReturn.reset();
            return throttled(m, nowNs, Outcome::disabled);
        }
        return refusal(Outcome::disabled, m);
    }
    const PointRect& bounds = *context.bounds;

    if (!context.permitted) {
        scrollActive = false;
        if (scrollEnd) {
            gestureReturn.reset();
            return throttled(m, nowNs, Outcome::denied);
        }
        result = refusal(Outcome::denied, m);
        // Only presses count as denied; moves are refused without it.
        result.countsAsDenied = press;
        return result;
    }

    const bool hover = isHover(m);
    // Drags, relative moves and running scrolls are not checked here, because their own methods
    // apply different rules.
    if (press || hover) {
        if (!atCursor) {
            if (!inUnitRange(m.x, m.y)) return refusal(Outcome::outOfRange, m);
            if (isStaleFrame(m, context)) return refusal(Outcome::stale, m);
        }
        // The user is holding a real button, and a posted event would interfere with that drag. A
        // button held by the phone does not block.
        if (context.hardwareButtonDown && !buttonDown) return refusal(Outcome::busy, m);
    }

    Anchor target{mapPoint(m.x, m.y, bounds), true};
    if (atCursor) target = cursorAnchor(context, bounds);
    // Must run before the kinds are handled, since decideScroll and the clicks read the
    // gestureReturn set here.
    noteReturnPoints(m, context, bounds);

    // An at-cursor press with the cursor off the display only places it.
    if (atCursor && !target.onDisplay &&
        (m.kind == Kind::click || m.kind == Kind::secondaryClick || m.kind == Kind::down))
        return placeOnly(m, context, target.point);

    switch (m.kind) {
        case Kind::click:
            return decideClick(m, nowNs, context, target.point, doubleClickInterval);
        case Kind::secondaryClick:
            return decideSecondaryClick(m, context, target.point);
        case Kind::down:
            return decideDown(m, context, target.point);
        case Kind::drag:
            return decideDrag(m, target.point);
        case Kind::scroll:
            return decideScroll(m, nowNs, context, bounds, target.point, late);
        case Kind::move:
            if (hover) return decideHover(m, context, target.point);
            return decideRelativeMove(m, context, bounds);
        case Kind::up:
            break;  // decided before the checks
    }
    return result;
}

// Tests whether the deltas are present, not their value: a move with dx 0 is still relative. If
// only one delta is there, the other counts as 0.
bool PointerDecider::isHover(const PointerEventMessage& m) {
    return m.kind == Kind::move && !m.dx && !m.dy;
}

PointerDecider::Result PointerDecider::decideUp(const PointerEventMessage& m, std::uint64_t nowNs,
                                                const Context& context, bool late) {
    const bool atCursor = m.atCursor.value_or(false);
    const auto& cursor = context.cursor;
    // Nothing is held, for example after a down that was refused or only placed the cursor.
    if (!buttonDown) {
        gestureReturn.reset();
        return throttled(m, nowNs, Outcome::ignored);
    }
    // Cleared before anything else, so the button counts as released whatever the outcome.
    buttonDown = false;
    DisplayPoint point{0, 0};
    // Only an up that is on time and has its own position uses its coordinates. Otherwise the last
    // point is taken, then the cursor, then the middle, clamped because the bounds may have
    // changed since the down.
    if (context.bounds) {
        if (!late && !atCursor)
            point = mapPoint(m.x, m.y, *context.bounds);
        else
            point = clampPoint(lastPoint ? *lastPoint
                               : cursor  ? *cursor
                                         : middle(*context.bounds),
                               *context.bounds);
    } else {
        // Without bounds nothing can be clamped, so the real cursor position comes before the
        // remembered one.
        point = cursor ? *cursor : lastPoint ? *lastPoint : DisplayPoint{0, 0};
    }
    Result result;
    result.actions.push_back(
        mouse(MouseEventType::leftMouseUp, point, MouseButton::left, clickState));
    // The up stays in the actions even when denied, and pendingUp records that it was not
    // permitted.
    if (!context.permitted) {
        result.outcome = Outcome::denied;
        pendingUp = true;
    }
    result.log = LogFields{
        {"kind", "up"}, {"moves", moves}, {"outcome", std::string(rawValue(result.outcome))}};
    if (atCursor) (*result.log)["at_cursor"] = true;
    if (late) (*result.log)["late"] = true;
    lastPoint = point;
    bool movedByUser = false;
    // The cursor counts as moved by the user only when it is off the display and near neither the
    // release point nor the place before the press. Elsewhere on the display it is still returned.
    if (context.bounds && cursor && !within2(*cursor, point) &&
        !(pressBefore && within2(*cursor, *pressBefore)))
        movedByUser = !contains(*context.bounds, *cursor);
    returnAfterGesture(result, context, movedByUser);
    return result;
}

void PointerDecider::noteReturnPoints(const PointerEventMessage& m, const Context& context,
                                      const PointRect& bounds) {
    const auto& cursor = context.cursor;
    const bool press = isPress(m);
    const bool returnRequest = isReturnRequest(m);
    if (!returnRequest) {
        // Keeps the first off-display position and does not overwrite it on later messages.
        if (!returnPoint && cursor && !contains(bounds, *cursor)) returnPoint = cursor;
        // A press or move that wants no return ends the hover memory. The gesture's return point
        // survives while a button or scroll is running, because that gesture still needs it.
        if (press || m.kind == Kind::move) {
            hoverReturn.reset();
            hoverPoint.reset();
            if (!buttonDown && !scrollActive) gestureReturn.reset();
        }
    }
    if (press) {
        pressBefore = cursor;
        // If the cursor is at (100,100), a hover takes it to (500,500) and a press follows there,
        // the return point is (100,100) and not the hover point. If the user moved the cursor
        // after the hover, its present position is used. An existing return point is kept.
        if (returnRequest && cursor && !gestureReturn)
            gestureReturn =
                hoverPoint && hoverReturn && within2(*cursor, *hoverPoint) ? *hoverReturn : *cursor;
        hoverPoint.reset();
        hoverReturn.reset();
    }
}

// Stores the cursor as read before the post together with the posted point, the pair that
// anchoredAtPosted compares later readings with.
void PointerDecider::notePosted(const Context& context, DisplayPoint point) {
    trackpadBefore = context.cursor;
    trackpadPosted = trackpadExact = point;
}

PointerDecider::Result PointerDecider::posted(Result result, const PointerEventMessage& m,
                                              DisplayPoint point) {
    if (result.log && m.atCursor.value_or(false)) (*result.log)["at_cursor"] = true;
    lastPoint = point;
    return result;
}

// Sends only a move, so the user sees where the cursor is before clicking. No click is counted and
// buttonDown stays false, so a drag or up that follows a placed down is ignored.
PointerDecider::Result PointerDecider::placeOnly(const PointerEventMessage& m,
                                                 const Context& context, DisplayPoint point) {
    Result result;
    result.actions.push_back(
        mouse(MouseEventType::mouseMoved, point,
              m.kind == Kind::secondaryClick ? MouseButton::right : MouseButton::left, 0));
    result.log = LogFields{{"kind", std::string(logName(m.kind))},
                           {"outcome", "posted"},
                           {"placed", true},
                           {"at_cursor", true}};
    notePosted(context, point);
    lastPoint = point;
    return result;
}

PointerDecider::Result PointerDecider::decideClick(const PointerEventMessage& m,
                                                   std::uint64_t nowNs, const Context& context,
                                                   DisplayPoint point, double doubleClickInterval) {
    const double scale = context.macPointsPerPhonePoint;
    // The distance allowed between clicks of a series grows with the display scale: 2.0 gives 20
    // points, 0.2 is raised to 0.5 and gives 5, and above 4.0 it stays at 40.
    const double maxDistance = scale > 4.0 ? 40.0 : std::max(scale, 0.5) * 10.0;
    const std::int64_t n = clicks.registerClick(nowNs, point, doubleClickInterval, maxDistance);
    Result result;
    result.actions = {moveTo(point),
                      mouse(MouseEventType::leftMouseDown, point, MouseButton::left, n),
                      mouse(MouseEventType::leftMouseUp, point, MouseButton::left, n)};
    result.log = LogFields{{"kind", "click"}, {"count", n}, {"outcome", "posted"}};
    // Comes before returnAfterGesture, which clears these points if the cursor goes back; the
    // other way round they would name a place the cursor has left.
    notePosted(context, point);
    if (isReturnRequest(m)) returnAfterGesture(result, context, false);
    return posted(std::move(result), m, point);
}

PointerDecider::Result PointerDecider::decideSecondaryClick(const PointerEventMessage& m,
                                                            const Context& context,
                                                            DisplayPoint point) {
    // A left click after this one starts a new series at 1.
    clicks.reset();
    Result result;
    result.actions = {mouse(MouseEventType::mouseMoved, point, MouseButton::right, 0),
                      mouse(MouseEventType::rightMouseDown, point, MouseButton::right, 1),
                      mouse(MouseEventType::rightMouseUp, point, MouseButton::right, 1)};
    result.log = LogFields{{"kind", "secondary_click"}, {"outcome", "posted"}};
    notePosted(context, point);
    if (isReturnRequest(m)) returnAfterGesture(result, context, false);
    return posted(std::move(result), m, point);
}

PointerDecider::Result PointerDecider::decideDown(const PointerEventMessage& m,
                                                  const Context& context, DisplayPoint point) {
    // A drag is not part of a click series, so the next click starts at 1. The return point, if
    // there is one, stays set until decideUp uses it.
    clicks.reset();
    buttonDown = true;
    // Repeated in the drag and up events, so that they carry the same click count as the down.
    clickState = 1;
    moves = 0;
    Result result;
    result.actions = {moveTo(point),
                      mouse(MouseEventType::leftMouseDown, point, MouseButton::left, 1)};
    result.log = LogFields{{"kind", "down"}, {"count", 1}, {"outcome", "posted"}};
    notePosted(context, point);
    return posted(std::move(result), m, point);
}

PointerDecider::Result PointerDecider::decideDrag(const PointerEventMessage& m,
                                                  DisplayPoint point) {
    if (!buttonDown) return refusal(Outcome::ignored, m);
    // Checked here because decide tests the range only for presses and hovers.
    if (!inUnitRange(m.x, m.y)) return refusal(Outcome::outOfRange, m);
    moves += 1;
    Result result;
    result.actions = {
        mouse(MouseEventType::leftMouseDragged, point, MouseButton::left, clickState)};
    return posted(std::move(result), m, point);
}

// The began phase fixes where the wheel events go and whether the cursor moves; later messages
// only continue, and they stop if the display or the cursor has changed in the meantime.
PointerDecider::Result PointerDecider::decideScroll(const PointerEventMessage& m,
                                                    std::uint64_t nowNs, const Context& context,
                                                    const PointRect& bounds, DisplayPoint point,
                                                    bool late) {
    Result result;
    if (m.phase == Phase::began) {
        scroll = {};
        scrollActive = true;
        moves = 0;
        scrollStaleReads = 0;
        scrollBefore = context.cursor;
        scrollBounds = bounds;
        // During a phone drag the cursor is not moved, and the wheel acts at the last drag point
        // if that is still on the display.
        if (buttonDown) {
            scrollMomentary = false;
            scrollMovedTo.reset();
            scrollWheelAt = lastPoint && contains(bounds, *lastPoint) ? *lastPoint : point;
        } else if (isReturnRequest(m) && gestureReturn) {
            // No move is sent yet; wheelStep wraps each wheel event in a move there and back.
            scrollMomentary = true;
            scrollMovedTo = scrollWheelAt = point;
        } else {
            scrollMomentary = false;
            result.actions.push_back(moveTo(point));
            scrollMovedTo = scrollWheelAt = point;
            notePosted(context, point);
        }
        // The first message may already carry a distance, so it can scroll at once.
        wheelStep(result, m, context, bounds, late);
        return posted(std::move(result), m, point);
    }
    // No scroll is running, either because none began or because it was stopped early. The end is
    // logged at intervals, other messages not at all.
    if (!scrollActive) {
        if (m.phase == Phase::ended) {
            gestureReturn.reset();
            return throttled(m, nowNs, Outcome::ignored);
        }
        return refusal(Outcome::ignored, m);
    }
    // The wheel point belongs to the bounds of the start, so any change of the display's position
    // or size ends the scroll.
    if (!scrollBounds || !(*scrollBounds == bounds)) {
        endScrollAsStale(result, context, bounds, true);
        return result;
    }
    if (!m.atCursor.value_or(false) && isStaleFrame(m, context)) {
        endScrollAsStale(result, context, bounds, false);
        return result;
    }
    if (scrollMovedByUser(context, &bounds)) {
        scrollActive = false;
        // The user has the mouse now, so the cursor must not be pulled back to its old place.
        gestureReturn.reset();
        result.outcome = Outcome::ignored;
        result.log = LogFields{
            {"kind", "scroll"}, {"moves", moves}, {"outcome", "ignored"}, {"why", "moved_by_user"}};
        return result;
    }
    wheelStep(result, m, context, bounds, late);
    return posted(std::move(result), m, point);
}

PointerDecider::Result PointerDecider::decideHover(const PointerEventMessage& m,
                                                   const Context& context, DisplayPoint point) {
    // While the button is held, an absolute move without a drag event would break the gesture.
    if (buttonDown) return refusal(Outcome::ignored, m);
    const auto& cursor = context.cursor;
    if (isReturnRequest(m) && cursor) {
        // Over a run of hovers the place before the first one is kept. It is replaced only when
        // the cursor is no longer where the last hover put it, which means that it was moved in
        // between.
        if (!hoverReturn)
            hoverReturn = cursor;
        else if (hoverPoint && !within2(*cursor, *hoverPoint))
            hoverReturn = cursor;
    }
    Result result;
    result.actions = {moveTo(point)};
    hoverPoint = point;
    notePosted(context, point);
    return posted(std::move(result), m, point);
}

PointerDecider::Result PointerDecider::decideRelativeMove(const PointerEventMessage& m,
                                                          const Context& context,
                                                          const PointRect& bounds) {
    // Same rule as for presses and hovers in decide, which does not cover relative moves.
    if (context.hardwareButtonDown && !buttonDown) return refusal(Outcome::busy, m);
    const DisplayPoint base = relativeBase(context, bounds);
    // Deltas are fractions of the display: 0.001 on a width of 400 is 0.4 points. The exact
    // position is kept for the next move, and only its rounded form is posted.
    const DisplayPoint exact = clampExact(
        {base.x + clampDelta(m.dx) * bounds.width, base.y + clampDelta(m.dy) * bounds.height},
        bounds);
    const DisplayPoint moved = clampPoint(exact, bounds);
    Result result;
    if (buttonDown) {
        moves += 1;
        result.actions = {
            mouse(MouseEventType::leftMouseDragged, moved, MouseButton::left, clickState)};
    } else {
        result.actions = {moveTo(moved)};
    }
    // Written out instead of calling notePosted, which would set the exact position to the rounded
    // one and lose the fraction.
    trackpadBefore = context.cursor;
    trackpadPosted = moved;
    trackpadExact = exact;
    lastPoint = moved;
    return result;
}

}  // namespace duvela
