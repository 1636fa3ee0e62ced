/*
 * Keeps the bookkeeping that puts pointer presses and typed texts in one order, and judges whether
 * a pointer message came too late. A press takes a number from handPress and its fate arrives
 * through recordPress; a text behind it asks droppedPress, and markNotified notes that a text was
 * refused for it. A stale message opens the jam by storing its arrival time in `late`, which later
 * messages are measured against until one sent after that time closes it. Nothing here locks, so
 * shared use goes through InputJamBox.
 */
#include "DuvelaMacCore/Input/InputJam.h"

#include <algorithm>
#include <cmath>

#include "DuvelaProtocol/InputFreshness.h"

namespace duvela {

namespace {

bool isRelease(const PointerEventMessage& m) {
    using K = PointerEventMessage::Kind;
    return m.kind == K::up || (m.kind == K::scroll && m.phase == PointerEventMessage::Phase::ended);
}

// The allowance widens the jam, as the send time may be off by the clock error. With a late
// arrival at 5000 ms and an error of 40 ms, a message sent at 5039 is inside and one sent at 5040
// is not.
bool sentInJam(const KeyboardDecider::LateRun& late, const PointerEventMessage& m) {
    return m.sentAtMacMs && std::isfinite(*m.sentAtMacMs) && late.lateArrivalMs &&
           *m.sentAtMacMs <
               *late.lateArrivalMs + KeyboardDecider::LateRun::allowanceMs(m.clockErrorMs);
}

}  // namespace

void InputJam::reset(bool expiresByTime) {
    late = {};
    pressesHanded = 0;
    pressesDecided = 0;
    recent.clear();
    textsHanded = 0;
    textsDone = 0;
    dropExpiresByTime = expiresByTime;
}

bool InputJam::isPress(const PointerEventMessage& message) {
    using K = PointerEventMessage::Kind;
    return message.kind == K::click || message.kind == K::secondaryClick || message.kind == K::down;
}

void InputJam::recordPress(std::uint64_t seq, std::optional<std::string> dropped,
                           std::uint64_t receivedNs) {
    // Presses may be recorded out of order, so the maximum keeps a lower number from pulling the
    // counter back and making waits that were already met pending again.
    pressesDecided = std::max(pressesDecided, seq);
    recent.push_back({seq, std::move(dropped), receivedNs, false});
    // The latest presses are those with the highest numbers, not the last recorded: a press
    // dropped at intake is recorded before the presses queued ahead of it are decided, and must
    // not be pushed out by them while the text typed after it still asks.
    while (recent.size() > recentLimit)
        recent.erase(std::min_element(
            recent.begin(), recent.end(),
            [](const PressDecision& a, const PressDecision& b) { return a.seq < b.seq; }));
}

std::optional<std::string> InputJam::droppedPress(std::uint64_t seq, std::uint64_t nowNs) const {
    if (seq == 0) return std::nullopt;
    auto it = std::find_if(recent.rbegin(), recent.rend(),
                           [&](const PressDecision& d) { return d.seq == seq; });
    if (it == recent.rend() || !it->dropped) return std::nullopt;
    // The subtraction below is unsigned and would wrap to a huge age if the press carried a later
    // time than `nowNs`.
    if (nowNs < it->receivedNs) return it->dropped;
    const double age = static_cast<double>(nowNs - it->receivedNs) / 1e9;
    if (age <= dropExpirySeconds) return it->dropped;
    // Age alone does not clear a drop: at 12 s it still refuses a text if none was refused for it
    // yet, and with `dropExpiresByTime` off it goes on refusing even after that.
    if (it->notified && dropExpiresByTime) return std::nullopt;
    return it->dropped;
}

void InputJam::markNotified(std::uint64_t seq) {
    auto it = std::find_if(recent.rbegin(), recent.rend(),
                           [&](const PressDecision& d) { return d.seq == seq; });
    if (it != recent.rend()) it->notified = true;
}

void InputJam::textDone(std::uint64_t seq) {
    textsDone = std::max(textsDone, seq);
}

InputJam::Verdict InputJam::pointerVerdict(const PointerEventMessage& message,
                                           std::uint64_t nowNs) {
    if (InputFreshness::isStale(message.sentAtMacMs, message.clockErrorMs, nowNs)) {
        const double nowMs = static_cast<double>(nowNs) / 1'000'000.0;
        late.lateArrivalMs = late.lateArrivalMs ? std::max(*late.lateArrivalMs, nowMs) : nowMs;
        return Verdict::late;
    }
    if (message.sentAtMacMs && std::isfinite(*message.sentAtMacMs) && late.lateArrivalMs) {
        // A release passes without closing the jam, so other messages from the same stall are
        // still dropped after it.
        if (sentInJam(late, message))
            return isRelease(message) ? Verdict::onTime : Verdict::sameJam;
        late.lateArrivalMs.reset();
    }
    return Verdict::onTime;
}

bool InputJam::inLateWindow(const PointerEventMessage& message) const {
    return isRelease(message) && sentInJam(late, message);
}

}  // namespace duvela
