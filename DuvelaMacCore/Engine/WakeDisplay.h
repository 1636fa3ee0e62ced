// The phone's request to wake the machine's sleeping displays: when it is refused, and the gate
// that lets at most one wake through every 5 seconds. Pure rules; the engine gathers the facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "DuvelaProtocol/PointerInputState.h"

namespace duvela {

struct WakeDisplayGate {
    static constexpr std::uint64_t intervalNs = 5'000'000'000;

    std::optional<std::uint64_t> lastNs;  // the last accepted request, monotonic nanoseconds

    // Accepts the request and remembers it when none was accepted in the last 5 seconds. A
    // reading older than the remembered one (another thread's clock) counts as no time passed.
    bool admit(std::uint64_t nowNs);

    // "no_receiver", "input_off", "not_screens_sleep", or none when the wake may go ahead: a phone
    // is present and the stream is paused with "screensSleep" shown, and its pointer is not off.
    static std::optional<std::string_view> refusalReason(bool receiverPresent, bool paused,
                                                         std::optional<std::string_view> topReason,
                                                         PointerInputState pointer);

    friend bool operator==(const WakeDisplayGate&, const WakeDisplayGate&) = default;
};

}  // namespace duvela
