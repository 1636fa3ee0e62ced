// The input jam: one small record shared by the pointer and keyboard injectors that orders pointer
// presses and keyboard messages by the sequence numbers they get at intake, and drops input sent
// during a network stall as one jam.
//
// Each side can wait (at most 1 s) for what the other side was handed before it, so a text typed
// right after a tap is decided only after the tap was posted or dropped, and is refused when the
// tap was dropped. When stale input arrives the jam opens; every later message sent before that
// moment is dropped with it, even when it arrives fresh. The value is plain; InputJamBox guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaMacCore/Input/KeyboardDecider.h"
#include "DuvelaProtocol/PointerEventMessage.h"

namespace duvela {

struct InputJam {
    using Verdict = KeyboardDecider::LateRun::Verdict;

    struct PressDecision {
        std::uint64_t seq = 0;
        // Why the press was not posted ("late", "limited", ...); none when it was posted.
        std::optional<std::string> dropped;
        std::uint64_t receivedNs = 0;
        // A keyboard message has already been refused because of this press.
        bool notified = false;
        bool operator==(const PressDecision&) const = default;
    };

    static constexpr std::size_t recentLimit = 16;
    // A dropped press older than this stops refusing texts once one text was refused for it.
    static constexpr double dropExpirySeconds = 10.0;
    static constexpr double waitSeconds = 1.0;

    KeyboardDecider::LateRun late;
    std::uint64_t pressesHanded = 0;
    std::uint64_t pressesDecided = 0;
    std::vector<PressDecision> recent;  // in the order recorded; the 16 highest numbers
    std::uint64_t textsHanded = 0;
    std::uint64_t textsDone = 0;
    bool dropExpiresByTime = true;

    void reset(bool dropExpiresByTime);
    // Clicks, secondary clicks and downs: the presses a following text waits for.
    static bool isPress(const PointerEventMessage& message);
    std::uint64_t handPress() { return ++pressesHanded; }
    std::uint64_t handText() { return ++textsHanded; }
    void recordPress(std::uint64_t seq, std::optional<std::string> dropped,
                     std::uint64_t receivedNs);
    // Why press `seq` was dropped, while that still counts against the texts after it.
    std::optional<std::string> droppedPress(std::uint64_t seq, std::uint64_t nowNs) const;
    void markNotified(std::uint64_t seq);
    void textDone(std::uint64_t seq);
    bool pressPending(std::uint64_t seq) const { return pressesDecided < seq; }
    bool textPending(std::uint64_t seq) const { return textsDone < seq; }

    // The pointer's late test: like the keyboard's, without sessions, and a release inside the
    // jam stays on time so that a held button is never kept down.
    Verdict pointerVerdict(const PointerEventMessage& message, std::uint64_t nowNs);
    // A release sent inside the open jam.
    bool inLateWindow(const PointerEventMessage& message) const;

    bool operator==(const InputJam&) const = default;
};

}  // namespace duvela
