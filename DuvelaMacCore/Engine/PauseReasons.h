// Why the stream counts as paused. The engine holds a set of reason texts; the phone is shown one
// of them, by a fixed precedence. Some reasons hold the linger countdown, some belong to a chain
// and go with it, some tell the pointer injector that the machine is asleep. Pure rules.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace duvela {

namespace PauseReasons {

inline constexpr std::string_view sessionInactive = "sessionInactive";
inline constexpr std::string_view systemSleep = "systemSleep";
inline constexpr std::string_view screensSleep = "screensSleep";
inline constexpr std::string_view captureBlank = "captureBlank";
inline constexpr std::string_view captureStopped = "captureStopped";
inline constexpr std::string_view encoderStopped = "encoderStopped";
inline constexpr std::string_view macUser = "macUser";

// Precedence of the reason shown to the phone, first present wins; texts outside it rank after,
// the smallest first.
inline constexpr std::array<std::string_view, 7> precedence = {
    sessionInactive, systemSleep,    screensSleep, captureBlank,
    captureStopped,  encoderStopped, macUser};
// No linger countdown runs while one of these is present.
inline constexpr std::array<std::string_view, 4> lingerHold = {sessionInactive, systemSleep,
                                                               screensSleep, captureBlank};
// Removed, in this order, when a chain is torn down.
inline constexpr std::array<std::string_view, 3> chainBound = {captureStopped, captureBlank,
                                                               encoderStopped};

using Set = std::set<std::string, std::less<>>;

struct State {
    bool paused = false;
    std::string reason;  // empty when not paused
    friend bool operator==(const State&, const State&) = default;
};

// The pause the phone is shown; "encoderStopped" is shown as "captureStopped".
State shown(const Set& reasons);
bool holdsLinger(const Set& reasons);
// The machine, its screens or its session sleeps: the pointer injector must not post.
bool macAsleep(const Set& reasons);

}  // namespace PauseReasons

}  // namespace duvela
