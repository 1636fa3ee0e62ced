// The rules that decide, for one keyboard message from the phone, whether this computer types it
// and what exactly is posted, with the per-second windows and the counters of the "keyboard"
// summary. A plain value owned by the keyboard injector, which gathers the facts into a Context
// and applies the result; nothing here does I/O.
//
// Typing never reaches this application itself, the applications of the protected list (screen
// lockers, authentication agents, passphrase and keyring prompts, login greeters, by window
// class), a secure field of a system program, a keyboard another client holds grabbed, an
// application that cannot be identified or has just changed, nor gets in the way of someone
// typing on this computer's own keyboard.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaProtocol/KeyboardInputMessage.h"
#include "Platform/Display/DisplaySystem.h"

namespace duvela {

struct KeyboardDecider {
    enum class Outcome {
        posted,
        disabled,
        denied,
        busy,
        limited,
        tooLong,
        ignored,
        protectedTarget,
        unknownTarget,
        interrupted,
        late,
        frontChanged,
        tapNotDone,
    };
    // The summary's field name ("protected_target").
    static std::string_view rawValue(Outcome outcome);
    // The result text for a message with an id ("cannotConfirmTarget").
    static std::string_view resultText(Outcome outcome);
    // The older phones' text for a message without an id; none: no reply.
    static std::optional<std::string_view> legacyResultText(Outcome outcome);

    struct TextAction {
        std::u16string units;
        bool operator==(const TextAction&) const = default;
    };
    struct KeyAction {
        std::uint16_t code = 0;
        bool operator==(const KeyAction&) const = default;
    };
    using Action = std::variant<TextAction, KeyAction>;

    struct Result {
        Outcome outcome = Outcome::posted;
        std::vector<Action> actions;
        bool operator==(const Result&) const = default;
    };

    enum class SecureFocus { notChecked, notSecure, secure, unknown };

    // The front application; `bundleID` is the window class, `bundlePath` the program file.
    struct FrontApp {
        std::optional<std::int32_t> pid;
        std::optional<std::string> bundleID;
        std::optional<std::string> bundlePath;
        std::optional<std::string> name;
        bool operator==(const FrontApp&) const = default;
    };

    struct Context {
        bool enabled = false;
        bool permitted = false;
        std::optional<PointRect> displayBounds;
        std::optional<std::int32_t> frontPID;
        std::optional<std::string> frontBundleID;
        std::optional<std::int32_t> ownPID;
        bool modifiersHeld = false;
        std::optional<double> secondsSinceKeyDown;
        std::optional<std::string> frontBundlePath;
        SecureFocus secureFocus = SecureFocus::notChecked;
        std::optional<double> secondsSinceFrontChange;
        // Another client holds the keyboard grabbed: keys would go to it, wherever the focus is.
        bool keyboardGrabbed = false;
    };

    // The late record of the input jam: when the latest stale message arrived (Mac-clock ms) and
    // the receiver session it belongs to.
    struct LateRun {
        enum class Verdict { onTime, late, sameJam };

        std::optional<double> lateArrivalMs;
        std::optional<std::uint32_t> session;

        // The keyboard's late test for a message of `session`; it opens, moves or closes the jam.
        Verdict verdict(std::optional<double> sentAtMacMs, std::optional<double> clockErrorMs,
                        std::uint64_t nowNs, std::uint32_t session);
        // The clock error a message is allowed: min(error, 250) ms when present, finite and
        // greater than 0, else 0.
        static double allowanceMs(std::optional<double> clockErrorMs);
        bool operator==(const LateRun&) const = default;
    };

    // A one-second admission window: at most `max` per window; a refused message still counts.
    struct Intake {
        std::uint64_t startNs = 0;
        std::int64_t count = 0;
        std::int64_t max = 0;
        bool admit(std::uint64_t nowNs);
    };

    // Jobs handed to the keyboard queue and not yet started, and the generation of the target
    // they were accepted for.
    struct QueueGate {
        std::uint64_t generation = 0;
        std::int64_t queued = 0;
        std::optional<std::uint64_t> reserve(std::int64_t max);
        void finish();
        void advance() { ++generation; }
    };

    static constexpr std::uint64_t windowNs = 1'000'000'000;
    static constexpr std::int64_t messagesPerWindow = 30;
    static constexpr std::int64_t unitsPerWindow = 1024;
    static constexpr std::size_t unitsPerText = 256;
    static constexpr std::size_t unitsPerChunk = 16;
    static constexpr double keyDownBusySeconds = 0.5;
    static constexpr double ownPostBefore = 0.02;
    static constexpr double ownPostAfter = 0.05;
    static constexpr double frontChangeSeconds = 0.3;

    std::uint64_t windowStartNs = 0;
    std::int64_t messagesInWindow = 0;
    std::int64_t unitsInWindow = 0;
    std::optional<std::uint64_t> lastPostNs;
    std::map<Outcome, std::int64_t> counts;
    std::int64_t textUnits = 0;
    std::int64_t keys = 0;
    std::int64_t lateSameJam = 0;

    Result decide(const KeyboardInputMessage& message, std::uint64_t nowNs, const Context& context);
    bool admit(std::uint64_t nowNs);
    Result decideAndCount(const KeyboardInputMessage& message, std::uint64_t nowNs,
                          const Context& context);
    Result decideInWindow(const KeyboardInputMessage& message, std::uint64_t nowNs,
                          const Context& context);
    bool isBusy(const Context& context, std::uint64_t nowNs) const;
    void count(Outcome outcome) { counts[outcome] += 1; }
    void countLate(bool sameJam);
    // The "keyboard" summary's fields, and a fresh start of its counters; none when nothing was
    // counted.
    std::optional<LogFields> summary();

    static std::uint16_t keyCode(KeyboardInputMessage::Key key);
    // Window classes (lower case) of the programs that typing never reaches: screen lockers,
    // authentication agents, passphrase and keyring prompts, display-manager greeters.
    static const std::set<std::string, std::less<>>& protectedBundleIDs();
    // Compared without regard to case.
    static bool isProtectedID(std::string_view bundleID);
    static bool isSystemPath(const std::optional<std::string>& path);
    static bool isProtected(const std::optional<std::string>& bundleID,
                            std::optional<std::int32_t> pid, std::optional<std::int32_t> ownPID);
    static bool needsSecureFocusCheck(const std::optional<FrontApp>& front,
                                      std::optional<std::int32_t> ownPID);
};

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::KeyboardDecider::Outcome> {
    using E = duvela::KeyboardDecider::Outcome;
    static constexpr std::array<std::pair<E, std::string_view>, 13> names = {{
        {E::posted, "posted"},
        {E::disabled, "disabled"},
        {E::denied, "denied"},
        {E::busy, "busy"},
        {E::limited, "limited"},
        {E::tooLong, "too_long"},
        {E::ignored, "ignored"},
        {E::protectedTarget, "protected_target"},
        {E::unknownTarget, "unknown_target"},
        {E::interrupted, "interrupted"},
        {E::late, "late"},
        {E::frontChanged, "front_changed"},
        {E::tapNotDone, "tap_not_done"},
    }};
};
