/*
 * Judges one keyboard message at a time and turns an accepted one into the key codes and text
 * chunks to post. decideInWindow runs the whole path: admit counts the message and starts a new
 * window when the old one is over, decide applies the refusals in a fixed order, and
 * decideAndCount books the outcome for summary. The steps can be called apart, but admit has to
 * come first, since it alone resets the unit budget that decide spends. LateRun, Intake and
 * QueueGate are independent records for lateness, intake rate and queue depth.
 */
#include "DuvelaMacCore/Input/KeyboardDecider.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaProtocol/InputFreshness.h"
#include "DuvelaProtocol/KeyboardText.h"
#include "Platform/Input/InputService.h"

namespace duvela {

std::string_view KeyboardDecider::rawValue(Outcome outcome) {
    return json::enumName(outcome);
}

std::string_view KeyboardDecider::resultText(Outcome outcome) {
    switch (outcome) {
        case Outcome::posted:
            return "posted";
        case Outcome::disabled:
            return "off";
        case Outcome::denied:
            return "needsPermission";
        case Outcome::busy:
            return "macTyping";
        case Outcome::limited:
            return "limited";
        case Outcome::tooLong:
            return "tooLong";
        case Outcome::ignored:
            return "ignored";
        case Outcome::protectedTarget:
            return "cannotConfirmTarget";
        case Outcome::unknownTarget:
            return "cannotConfirmTarget";
        case Outcome::interrupted:
            return "interrupted";
        case Outcome::late:
            return "late";
        case Outcome::frontChanged:
            return "frontChanged";
        case Outcome::tapNotDone:
            return "tapNotDone";
    }
    return "posted";
}

// Outcomes that concern the target or an interruption share one text here, while posted and
// ignored messages get no reply.
std::optional<std::string_view> KeyboardDecider::legacyResultText(Outcome outcome) {
    switch (outcome) {
        case Outcome::posted:
        case Outcome::ignored:
            return std::nullopt;
        case Outcome::protectedTarget:
        case Outcome::unknownTarget:
        case Outcome::interrupted:
        case Outcome::frontChanged:
            return "notOnPhoneScreen";
        default:
            return resultText(outcome);
    }
}

double KeyboardDecider::LateRun::allowanceMs(std::optional<double> clockErrorMs) {
    if (clockErrorMs && std::isfinite(*clockErrorMs) && *clockErrorMs > 0)
        return std::min(*clockErrorMs, InputFreshness::maxClockErrorMs);
    return 0;
}

KeyboardDecider::LateRun::Verdict KeyboardDecider::LateRun::verdict(
    std::optional<double> sentAtMacMs, std::optional<double> clockErrorMs, std::uint64_t nowNs,
    std::uint32_t messageSession) {
    // The first session is adopted without clearing the jam, because the pointer side may have
    // opened it already and does not set a session.
    if (!session) {
        session = messageSession;
    } else if (*session != messageSession) {
        // This comes before the stale test, so a stale first message of the new session opens a
        // jam of its own.
        lateArrivalMs.reset();
        session = messageSession;
    }
    if (InputFreshness::isStale(sentAtMacMs, clockErrorMs, nowNs)) {
        const double nowMs = static_cast<double>(nowNs) / 1'000'000.0;
        lateArrivalMs = lateArrivalMs ? std::max(*lateArrivalMs, nowMs) : nowMs;
        return Verdict::late;
    }
    if (sentAtMacMs && std::isfinite(*sentAtMacMs) && lateArrivalMs) {
        // With a late arrival at 10000 ms and an allowance of 30 ms, a message sent at 10029
        // belongs to the jam; one sent at 10030 ends it.
        if (*sentAtMacMs < *lateArrivalMs + allowanceMs(clockErrorMs)) return Verdict::sameJam;
        lateArrivalMs.reset();
    }
    return Verdict::onTime;
}

bool KeyboardDecider::Intake::admit(std::uint64_t nowNs) {
    // True from exactly one full second on. The window starts at the message that opens it, and
    // refused messages do not move its start.
    if (elapsedNs(nowNs, startNs) > windowNs - 1) {
        startNs = nowNs;
        count = 0;
    }
    count += 1;
    return count <= max;
}

// The returned generation lets the caller notice later that advance was called in between, meaning
// the job was accepted for an earlier target. None means the queue is full and nothing was
// reserved, so finish must not follow.
std::optional<std::uint64_t> KeyboardDecider::QueueGate::reserve(std::int64_t max) {
    if (queued >= max) return std::nullopt;
    queued += 1;
    return generation;
}

void KeyboardDecider::QueueGate::finish() {
    // Stopping at 0 keeps a surplus finish from making room for more than `max` jobs.
    queued = std::max<std::int64_t>(0, queued - 1);
}

std::uint16_t KeyboardDecider::keyCode(KeyboardInputMessage::Key key) {
    using K = KeyboardInputMessage::Key;
    namespace V = platform::VirtualKey;
    switch (key) {
        case K::returnKey:
            return V::returnKey;
        case K::delete_:
            return V::deleteBackward;
        case K::forwardDelete:
            return V::deleteForward;
        case K::tab:
            return V::tab;
        case K::escape:
            return V::escape;
        case K::left:
            return V::leftArrow;
        case K::right:
            return V::rightArrow;
        case K::up:
            return V::upArrow;
        case K::down:
            return V::downArrow;
    }
    return V::returnKey;
}

const std::set<std::string, std::less<>>& KeyboardDecider::protectedBundleIDs() {
    // New entries must be in lower case: isProtectedID lowers the name it looks up, not the list.
    static const std::set<std::string, std::less<>> ids = {
        // screen lockers
        "xscreensaver", "i3lock", "slock", "xsecurelock", "light-locker", "gnome-screensaver",
        "mate-screensaver", "cinnamon-screensaver", "xfce4-screensaver", "kscreenlocker_greet",
        "xlock", "xtrlock",
        // polkit authentication agents
        "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1",
        "polkit-mate-authentication-agent-1", "lxpolkit", "lxqt-policykit-agent", "xfce-polkit",
        // passphrase prompts
        "pinentry", "pinentry-gtk", "pinentry-gtk-2", "pinentry-gnome3", "pinentry-qt",
        "pinentry-qt5", "pinentry-fltk", "ssh-askpass", "sshaskpass", "ssh-askpass-gnome",
        "ksshaskpass", "lxqt-openssh-askpass",
        // keyring prompts
        "gcr-prompter", "gnome-keyring-prompt", "kwalletd5", "kwalletd6",
        // display-manager greeters
        "lightdm-gtk-greeter", "slick-greeter", "lightdm-slick-greeter", "unity-greeter",
        "pantheon-greeter", "lightdm-webkit2-greeter", "web-greeter", "sddm-greeter",
        "arctica-greeter", "lxdm-greeter-gtk", "xlogin"};
    return ids;
}

bool KeyboardDecider::isProtectedID(std::string_view bundleID) {
    std::string lower(bundleID);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return protectedBundleIDs().contains(lower);
}

bool KeyboardDecider::isSystemPath(const std::optional<std::string>& path) {
    if (!path) return false;
    // The closing slash keeps look-alikes such as "/usr/library/x" from matching.
    for (std::string_view prefix : {"/usr/lib/", "/usr/libexec/", "/usr/sbin/"})
        if (path->starts_with(prefix)) return true;
    return false;
}

// Two unknown process ids do not count as equal; the window class then decides alone.
bool KeyboardDecider::isProtected(const std::optional<std::string>& bundleID,
                                  std::optional<std::int32_t> pid,
                                  std::optional<std::int32_t> ownPID) {
    if (pid && ownPID && *pid == *ownPID) return true;
    return bundleID && isProtectedID(*bundleID);
}

// Must stay in step with the system-path branch of decide, which lets `notChecked` through. The
// check is skipped for this application and for protected window classes because decide refuses
// both before it looks at the secure focus.
bool KeyboardDecider::needsSecureFocusCheck(const std::optional<FrontApp>& front,
                                            std::optional<std::int32_t> ownPID) {
    if (!front || !isSystemPath(front->bundlePath)) return false;
    if (ownPID && front->pid == ownPID) return false;
    return !front->bundleID || !isProtectedID(*front->bundleID);
}

// The message's form is tested before any permission or target, so an empty or contradictory
// message is ignored even while typing is off. The state changes only on acceptance, when the
// units are charged.
KeyboardDecider::Result KeyboardDecider::decide(const KeyboardInputMessage& message,
                                                std::uint64_t nowNs, const Context& context) {
    std::vector<Action> actions;
    std::int64_t units = 0;
    if (message.key) {
        if (message.text) return {Outcome::ignored, {}};
        actions.push_back(KeyAction{keyCode(*message.key)});
    } else {
        if (!message.text) return {Outcome::ignored, {}};
        // Measured before cleaning, so a text of 257 units is refused even if cleaning would have
        // shortened it.
        if (KeyboardText::utf16Count(*message.text) > unitsPerText) return {Outcome::tooLong, {}};
        const std::string cleaned = KeyboardText::clean(*message.text);
        if (cleaned.empty()) return {Outcome::ignored, {}};
        units = static_cast<std::int64_t>(KeyboardText::utf16Count(cleaned));
        for (auto& chunk : KeyboardText::units(cleaned, unitsPerChunk))
            actions.push_back(TextAction{std::move(chunk)});
    }

    if (!context.enabled || !context.displayBounds) return {Outcome::disabled, {}};
    if (!context.permitted) return {Outcome::denied, {}};
    // With 1000 units used, a text of 24 still fits and one of 25 does not. A key costs 0 units,
    // so only the message count limits it.
    if (unitsInWindow + units > unitsPerWindow) return {Outcome::limited, {}};
    if (isBusy(context, nowNs)) return {Outcome::busy, {}};
    if (context.keyboardGrabbed) return {Outcome::protectedTarget, {}};
    // A missing process id is accepted as long as the window class is known, since the protected
    // list can still be applied.
    if (!context.frontPID) {
        if (!context.frontBundleID) return {Outcome::unknownTarget, {}};
    } else if (context.ownPID && *context.ownPID == *context.frontPID) {
        return {Outcome::protectedTarget, {}};
    }
    if (context.frontBundleID && isProtectedID(*context.frontBundleID))
        return {Outcome::protectedTarget, {}};
    if (isSystemPath(context.frontBundlePath)) {
        if (context.secureFocus == SecureFocus::secure) return {Outcome::protectedTarget, {}};
        if (context.secureFocus == SecureFocus::unknown) return {Outcome::unknownTarget, {}};
    }
    // An unknown, non-finite or negative time counts as no recent change; at exactly 0.3 s typing
    // is allowed again.
    if (const auto& s = context.secondsSinceFrontChange;
        s && std::isfinite(*s) && *s >= 0 && *s < frontChangeSeconds)
        return {Outcome::frontChanged, {}};

    unitsInWindow += units;
    return {Outcome::posted, std::move(actions)};
}

// Tells a person's key press from the echo of our own post by its age. If we posted 0.20 s ago, a
// key down between 0.18 and 0.25 s ago is taken as ours; one 0.10 s ago came after the post and
// one 0.30 s ago before it, so both mean busy.
bool KeyboardDecider::isBusy(const Context& context, std::uint64_t nowNs) const {
    // A held modifier would combine with the posted keys and could turn text into shortcuts.
    if (context.modifiersHeld) return true;
    const auto& down = context.secondsSinceKeyDown;
    if (!down || !std::isfinite(*down) || *down < 0 || *down >= keyDownBusySeconds) return false;
    // Nothing has been posted yet, so a recent key down cannot be our own.
    if (!lastPostNs) return true;
    const double sincePost = elapsedSeconds(nowNs, *lastPostNs);
    if (*down < sincePost - ownPostBefore) return true;
    return *down > sincePost + ownPostAfter;
}

bool KeyboardDecider::admit(std::uint64_t nowNs) {
    if (elapsedNs(nowNs, windowStartNs) > windowNs - 1) {
        windowStartNs = nowNs;
        messagesInWindow = 0;
        // Units and messages share one window, so both budgets start afresh together.
        unitsInWindow = 0;
    }
    messagesInWindow += 1;
    if (messagesInWindow <= messagesPerWindow) return true;
    // A message refused here does not reach decideAndCount in decideInWindow, so it is counted on
    // the spot, and once.
    count(Outcome::limited);
    return false;
}

KeyboardDecider::Result KeyboardDecider::decideAndCount(const KeyboardInputMessage& message,
                                                        std::uint64_t nowNs,
                                                        const Context& context) {
    Result result = decide(message, nowNs, context);
    count(result.outcome);
    if (result.outcome == Outcome::posted) {
        // isBusy measures key presses against this time. Calling decide directly leaves it
        // unchanged, and our own keys could then look like someone typing.
        lastPostNs = nowNs;
        for (const auto& action : result.actions) {
            if (const auto* text = std::get_if<TextAction>(&action))
                textUnits += static_cast<std::int64_t>(text->units.size());
            else
                keys += 1;
        }
    }
    return result;
}

KeyboardDecider::Result KeyboardDecider::decideInWindow(const KeyboardInputMessage& message,
                                                        std::uint64_t nowNs,
                                                        const Context& context) {
    if (!admit(nowNs)) return {Outcome::limited, {}};
    return decideAndCount(message, nowNs, context);
}

// Messages of the same jam are a subset of the late ones, so the two numbers must not be added up.
void KeyboardDecider::countLate(bool sameJam) {
    count(Outcome::late);
    if (sameJam) lateSameJam += 1;
}

std::optional<LogFields> KeyboardDecider::summary() {
    // Testing `counts` is enough, because the other totals grow only along with an outcome.
    if (counts.empty()) return std::nullopt;
    LogFields fields;
    fields.emplace("text_units", textUnits);
    fields.emplace("keys", keys);
    for (const auto& [outcome, n] : counts) fields.emplace(std::string(rawValue(outcome)), n);
    if (lateSameJam > 0) fields.emplace("late_same_jam", lateSameJam);
    // Only the totals are cleared. The window and the last post time stay, so taking a summary
    // does not loosen the limits or the busy test.
    counts.clear();
    textUnits = 0;
    keys = 0;
    lateSameJam = 0;
    return fields;
}

}  // namespace duvela
