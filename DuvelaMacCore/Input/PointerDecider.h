// The decisions of pointer input: given one pointer message from the phone, the time and a
// snapshot of this computer's situation (Context), whether the message may act and the ordered
// mouse and scroll-wheel events it becomes, with its run-log line. It also ends whatever the
// phone still holds when the phone goes away, input is disabled, the layout changes or control
// goes silent, and puts the cursor back where the user had it.
//
// A plain value: it posts nothing and reads no system state. The pointer injector keeps exactly
// one under its lock, gathers the context and posts the actions.
//
// Two modes are kept apart: absolute input maps the phone's normalised position (0...1 across its
// picture) onto the display's bounds; at-cursor input acts like a trackpad anchored at the cursor.
// Coordinates are global display points; times are host-clock nanoseconds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaProtocol/PointerEventMessage.h"
#include "Platform/Input/InputService.h"

namespace duvela {

using platform::DisplayPoint;

// Multi-click counting: clicks close in time and place count 1, 2, 3, then start again at 1.
struct ClickCounter {
    std::optional<std::uint64_t> lastNs;
    DisplayPoint lastPoint;
    std::int64_t count = 0;

    std::int64_t registerClick(std::uint64_t nowNs, DisplayPoint point, double intervalSeconds,
                               double maxDistance);
    void reset() {
        lastNs.reset();
        count = 0;
    }
    bool operator==(const ClickCounter&) const = default;
};

// The fractions of wheel movement not yet posted, so that small steps add up.
struct ScrollAccumulator {
    double rx = 0;
    double ry = 0;

    // Whole points to post now, as (vertical, horizontal).
    std::pair<std::int32_t, std::int32_t> take(double dx, double dy);
    bool operator==(const ScrollAccumulator&) const = default;
};

struct PointerDecider {
    using Kind = PointerEventMessage::Kind;
    using Phase = PointerEventMessage::Phase;

    struct Context {
        std::optional<PointRect> bounds;
        bool enabled = false;
        bool permitted = false;
        std::optional<DisplayPoint> cursor;
        bool hardwareButtonDown = false;
        std::optional<platform::DisplaySize> modePixelSize;
        double macPointsPerPhonePoint = 1.0;
        // Whether a point lies on some display; called while deciding.
        std::function<bool(DisplayPoint)> cursorReturnAllowed;
        bool layoutChanging = false;
    };

    using Action = std::variant<platform::MouseEvent, platform::WheelEvent>;

    enum class Outcome {
        posted,
        disabled,
        denied,
        ignored,
        outOfRange,
        stale,
        busy,
        limited,
        late
    };
    static std::string_view rawValue(Outcome outcome);
    static std::optional<Outcome> outcome(std::string_view raw);

    struct Result {
        Outcome outcome = Outcome::posted;
        std::vector<Action> actions;
        std::string logEvent = "pointer";
        std::optional<LogFields> log;
        bool countsAsDenied = false;
        // The cursor was sent back here; the injector checks where it ended up.
        std::optional<DisplayPoint> returnTarget;

        // The text a decided press reports to the phone, if any.
        std::optional<std::string> pressReport() const;
        bool operator==(const Result&) const = default;
    };

    static constexpr std::uint64_t windowNs = 1'000'000'000;
    static constexpr std::int64_t pressesPerWindow = 20;
    static constexpr std::int64_t movesPerWindow = 250;
    static constexpr std::uint64_t throttledLogIntervalNs = 60'000'000'000;
    static constexpr double heldButtonTimeoutSeconds = 60;
    // "Within 2": both coordinates differ by at most this many points.
    static constexpr double nearPoints = 2.0;

    bool buttonDown = false;
    std::int64_t clickState = 1;
    std::optional<DisplayPoint> lastPoint;
    ClickCounter clicks;
    ScrollAccumulator scroll;
    bool scrollActive = false;
    std::optional<DisplayPoint> scrollMovedTo;
    std::optional<DisplayPoint> scrollBefore;
    std::optional<DisplayPoint> scrollWheelAt;
    std::optional<PointRect> scrollBounds;
    bool scrollMomentary = false;
    std::int64_t scrollStaleReads = 0;
    std::optional<DisplayPoint> pressBefore;
    std::optional<DisplayPoint> trackpadPosted;
    std::optional<DisplayPoint> trackpadBefore;
    std::optional<DisplayPoint> trackpadExact;
    std::optional<DisplayPoint> hoverPoint;
    std::optional<DisplayPoint> hoverReturn;
    std::int64_t moves = 0;
    std::optional<std::uint64_t> lastMessageNs;
    bool pendingUp = false;
    std::optional<DisplayPoint> returnPoint;
    std::optional<DisplayPoint> gestureReturn;
    std::optional<DisplayPoint> deferredReturn;
    std::uint64_t windowStartNs = 0;
    std::int64_t pressesInWindow = 0;
    std::int64_t movesInWindow = 0;
    std::int64_t limitedInWindow = 0;
    std::int64_t ignoredReleasesInWindow = 0;
    std::optional<std::uint64_t> lastIgnoredReleaseLogNs;
    std::int64_t lateInWindow = 0;
    std::int64_t lateSameJamInWindow = 0;
    std::int64_t lateReleasesInWindow = 0;
    double lateMaxAgeMs = 0;

    // Message terms.
    static bool isPress(const PointerEventMessage& m);
    static bool isRelease(const PointerEventMessage& m);
    static bool isReturnRequest(const PointerEventMessage& m);

    // The queue side's per-second admission.
    bool admit(const PointerEventMessage& message, std::uint64_t nowNs);
    // `lateAgeMs` present: the caller found the message late (its age, 0 when unknown).
    Result decide(const PointerEventMessage& message, std::uint64_t nowNs, const Context& context,
                  std::optional<double> lateAgeMs, double doubleClickInterval);
    // Counts a late message the caller dropped before deciding.
    Result noteLate(std::optional<double> ageMs, bool sameJam);
    static bool isStaleFrame(const PointerEventMessage& message, const Context& context);
    // The cursor return at the end of a gesture; changes `result` in place.
    void returnAfterGesture(Result& result, const Context& context, bool movedByUser);

    // Ends a held button and any scroll gesture; with `returnCursor` also puts the cursor back.
    Result release(std::string_view reason, bool returnCursor, bool macAsleep,
                   const Context& context);
    // Ends a held button or scroll gesture; the remembered return points survive.
    Result releaseAll(std::string_view reason, const Context& context, bool macAsleep);
    // Posts the up that could not be posted without permission.
    Result releasePendingUp(const Context& context);
    // The return that was postponed while the computer slept.
    Result returnDeferred(const Context& context);
    static std::optional<std::string> returnSkipReason(const Context& context, DisplayPoint target);
    Result tickSummary(std::uint64_t nowNs, const Context& context,
                       std::int64_t droppedBeforeQueue);
    std::optional<LogFields> lateSummary();

    // Geometry on the display bounds.
    static DisplayPoint mapPoint(double nx, double ny, const PointRect& bounds);
    static DisplayPoint clampPoint(DisplayPoint p, const PointRect& bounds);
    static DisplayPoint clampExact(DisplayPoint p, const PointRect& bounds);
    static bool contains(const PointRect& bounds, DisplayPoint p);
    static bool within2(DisplayPoint a, DisplayPoint b);
    static DisplayPoint middle(const PointRect& bounds);

  private:
    struct Anchor {
        DisplayPoint point;
        bool onDisplay = false;
    };
    bool anchoredAtPosted(const Context& context, const PointRect& bounds) const;
    Anchor cursorAnchor(const Context& context, const PointRect& bounds) const;
    DisplayPoint relativeBase(const Context& context, const PointRect& bounds) const;
    bool scrollMovedByUser(const Context& context, const PointRect* bounds) const;
    Result throttled(const PointerEventMessage& message, std::uint64_t nowNs, Outcome outcome);
    static Result refusal(Outcome outcome, const PointerEventMessage& message);
    void noteLateAge(double ageMs);
    void wheelStep(Result& result, const PointerEventMessage& message, const Context& context,
                   const PointRect& bounds, bool late);
    void endScrollAsStale(Result& result, const Context& context, const PointRect& bounds,
                          bool layoutChanged);

    // decide, one message kind each, after the checks every kind shares.
    static bool isHover(const PointerEventMessage& m);
    Result decideUp(const PointerEventMessage& m, std::uint64_t nowNs, const Context& context,
                    bool late);
    Result placeOnly(const PointerEventMessage& m, const Context& context, DisplayPoint point);
    Result decideClick(const PointerEventMessage& m, std::uint64_t nowNs, const Context& context,
                       DisplayPoint point, double doubleClickInterval);
    Result decideSecondaryClick(const PointerEventMessage& m, const Context& context,
                                DisplayPoint point);
    Result decideDown(const PointerEventMessage& m, const Context& context, DisplayPoint point);
    Result decideDrag(const PointerEventMessage& m, DisplayPoint point);
    Result decideScroll(const PointerEventMessage& m, std::uint64_t nowNs, const Context& context,
                        const PointRect& bounds, DisplayPoint point, bool late);
    Result decideHover(const PointerEventMessage& m, const Context& context, DisplayPoint point);
    Result decideRelativeMove(const PointerEventMessage& m, const Context& context,
                              const PointRect& bounds);
    // Where the cursor goes back to after the gesture, noted before a message's own step.
    void noteReturnPoints(const PointerEventMessage& m, const Context& context,
                          const PointRect& bounds);
    void notePosted(const Context& context, DisplayPoint point);
    // The end of a posted step: an at-cursor message is marked, its point remembered.
    Result posted(Result result, const PointerEventMessage& m, DisplayPoint point);
};

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::PointerDecider::Outcome> {
    using E = duvela::PointerDecider::Outcome;
    static constexpr std::array<std::pair<E, std::string_view>, 9> names = {{
        {E::posted, "posted"},
        {E::disabled, "disabled"},
        {E::denied, "denied"},
        {E::ignored, "ignored"},
        {E::outOfRange, "out_of_range"},
        {E::stale, "stale"},
        {E::busy, "busy"},
        {E::limited, "limited"},
        {E::late, "late"},
    }};
};
