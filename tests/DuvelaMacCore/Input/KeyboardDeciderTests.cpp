/*
 * Feeds hand-built messages, contexts and nanosecond times straight to KeyboardDecider and checks
 * the outcome, the actions, the counters and the reply texts, with no clock, queue or input
 * service involved. Most tests are tables: a context that lets typing through is copied, one or
 * two facts in it are changed, and the outcome shows which rule caught the change. A decider keeps
 * state between calls, namely the units and messages of the current window, the time of the last
 * post and the counts for the summary. Table cases therefore get a fresh decider, while the window
 * and summary tests reuse one on purpose and depend on the order of their calls.
 */
#include "DuvelaMacCore/Input/KeyboardDecider.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace duvela {
namespace {
namespace keyboard_decider_tests {

using Outcome = KeyboardDecider::Outcome;
using Context = KeyboardDecider::Context;
using SecureFocus = KeyboardDecider::SecureFocus;
using Key = KeyboardInputMessage::Key;

// Times are unsigned nanoseconds. Starting at 50 s leaves room to subtract the ages used below, at
// most 1 s, without wrapping below zero.
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kStart = 50 * kSecond;

// A context in which typing goes through: an ordinary application in front.
Context ready() {
    Context c;
    c.enabled = true;
    c.permitted = true;
    c.displayBounds = PointRect{1440, 0, 1920, 1080};
    c.frontPID = 777;
    c.frontBundleID = "gedit";
    // Must differ from frontPID: when the two are equal, the outcome is protectedTarget.
    c.ownPID = 4242;
    // Not one of the system paths, so the secureFocus of this context has no effect on the
    // outcome.
    c.frontBundlePath = "/usr/bin/gedit";
    return c;
}

// Changes a fresh copy of the ready context, so a refusal comes from the changed facts alone and
// no case affects the next.
Context with(const std::function<void(Context&)>& change) {
    Context c = ready();
    change(c);
    return c;
}

KeyboardInputMessage text(std::string t) {
    return KeyboardInputMessage::typing(std::move(t));
}

// Cases that break two rules at once fix the order. The message itself is judged before the
// context: 300 units against a default Context give tooLong, and empty text gives ignored, rather
// than an outcome about the context.
TEST(KeyboardDeciderTest, RulesGiveOutcomesInOrder) {
    KeyboardInputMessage both = text("a");
    both.key = Key::tab;
    const std::string lf(1, '\n');
    struct Case {
        const char* name;
        KeyboardInputMessage message;
        Context context;
        Outcome expected;
    };
    // The length limit is 256 units inclusive and counts the text as received: one letter plus 256
    // control characters is 257 units and too long. A lone line feed is within the limit but
    // leaves nothing to type, hence ignored.
    const std::vector<Case> cases = {
        {"key and text", both, ready(), Outcome::ignored},
        {"neither", KeyboardInputMessage{}, ready(), Outcome::ignored},
        {"256 units", text(std::string(256, 'a')), ready(), Outcome::posted},
        {"257 units of controls", text("a" + std::string(256, '\x01')), ready(), Outcome::tooLong},
        {"only a line feed", text(lf), ready(), Outcome::ignored},
        {"too long while off", text(std::string(300, 'a')), Context{}, Outcome::tooLong},
        {"empty while off", text(""), Context{}, Outcome::ignored},
        {"off", text("a"), with([](Context& c) { c.enabled = false; }), Outcome::disabled},
        {"no display", text("a"), with([](Context& c) { c.displayBounds.reset(); }),
         Outcome::disabled},
        {"no permission", text("a"), with([](Context& c) { c.permitted = false; }),
         Outcome::denied},
        {"modifier held", text("a"), with([](Context& c) { c.modifiersHeld = true; }),
         Outcome::busy},
        {"keyboard grabbed", text("a"), with([](Context& c) { c.keyboardGrabbed = true; }),
         Outcome::protectedTarget},
        {"this application in front", text("a"), with([](Context& c) { c.frontPID = 4242; }),
         Outcome::protectedTarget},
        {"protected class, any case", text("a"),
         with([](Context& c) { c.frontBundleID = "Pinentry-GTK-2"; }), Outcome::protectedTarget},
        {"greeter class without a pid", text("a"), with([](Context& c) {
             // A protected class is enough to refuse by itself; the missing pid must not turn this
             // into unknownTarget or let the text through.
             c.frontPID.reset();
             c.frontBundleID = "lightdm-gtk-greeter";
         }),
         Outcome::protectedTarget},
        {"no pid and no class", text("a"), with([](Context& c) {
             // Only the loss of both identifiers makes the target unknown. The next two cases
             // remove one at a time and still post.
             c.frontPID.reset();
             c.frontBundleID.reset();
         }),
         Outcome::unknownTarget},
        {"class without pid", text("a"), with([](Context& c) { c.frontPID.reset(); }),
         Outcome::posted},
        {"pid without class, ordinary path", text("a"),
         with([](Context& c) { c.frontBundleID.reset(); }), Outcome::posted},
        {"system program, secure field", text("a"), with([](Context& c) {
             // For a program under a system path the focused field decides. The same secure focus
             // with the ordinary path of the ready context is posted, as a later case shows.
             c.frontBundlePath = "/usr/libexec/gnome-control-center";
             c.secureFocus = SecureFocus::secure;
         }),
         Outcome::protectedTarget},
        {"system program, focus unknown", text("a"), with([](Context& c) {
             // An undetermined focus refuses the text instead of counting as an ordinary field.
             c.frontBundlePath = "/usr/lib/firefox-esr/firefox-esr";
             c.secureFocus = SecureFocus::unknown;
         }),
         Outcome::unknownTarget},
        {"system program, ordinary field", text("a"), with([](Context& c) {
             c.frontBundlePath = "/usr/sbin/gparted";
             c.secureFocus = SecureFocus::notSecure;
         }),
         Outcome::posted},
        {"secure field outside system paths", text("a"),
         with([](Context& c) { c.secureFocus = SecureFocus::secure; }), Outcome::posted},
        {"front changed 0.2 s ago", text("a"),
         with([](Context& c) { c.secondsSinceFrontChange = 0.2; }), Outcome::frontChanged},
        {"front changed 0.3 s ago", text("a"),
         with([](Context& c) { c.secondsSinceFrontChange = 0.3; }), Outcome::posted},
        {"front change in the future", text("a"),
         with([](Context& c) { c.secondsSinceFrontChange = -0.1; }), Outcome::posted},
    };
    // A new decider for each case keeps units and post times of earlier cases out of the result. A
    // refused message must also carry no actions, so a caller that runs them types nothing.
    for (const auto& c : cases) {
        KeyboardDecider decider;
        const auto result = decider.decide(c.message, kStart, c.context);
        EXPECT_EQ(result.outcome, c.expected) << c.name;
        EXPECT_EQ(result.actions.empty(), c.expected != Outcome::posted) << c.name;
    }
}

TEST(KeyboardDeciderTest, PostedTextIsCleanedAndChunkedAndKeysMapped) {
    KeyboardDecider decider;
    // The literal is split after \xA8 because a hex escape takes every hex digit that follows, and
    // the "def" of the next part would be read as part of it. The three bytes are U+2028, a line
    // separator, which is removed just like the tab.
    auto result = decider.decide(text("ab\tc\xE2\x80\xA8"
                                      "defghijklmnopqrstu"),
                                 kStart, ready());
    ASSERT_EQ(result.outcome, Outcome::posted);
    // The cleaned text runs from a to u, 21 units, and is cut into pieces of 16: a to p, then the
    // remaining 5.
    ASSERT_EQ(result.actions.size(), 2u);
    EXPECT_EQ(result.actions[0],
              KeyboardDecider::Action{KeyboardDecider::TextAction{u"abcdefghijklmnop"}});
    EXPECT_EQ(result.actions[1], KeyboardDecider::Action{KeyboardDecider::TextAction{u"qrstu"}});
    // The window is charged for the 21 units left after cleaning, not for the 23 that arrived.
    EXPECT_EQ(decider.unitsInWindow, 21);

    struct KeyCase {
        Key key;
        std::uint16_t code;
    };
    // Each key gives exactly one KeyAction. The codes follow no order that could be computed, for
    // example up is 126 but down is 125, so each pair is listed.
    for (auto [key, code] :
         {KeyCase{Key::returnKey, 36}, KeyCase{Key::delete_, 51}, KeyCase{Key::forwardDelete, 117},
          KeyCase{Key::tab, 48}, KeyCase{Key::escape, 53}, KeyCase{Key::left, 123},
          KeyCase{Key::right, 124}, KeyCase{Key::up, 126}, KeyCase{Key::down, 125}}) {
        result = decider.decide(KeyboardInputMessage::pressing(key), kStart, ready());
        ASSERT_EQ(result.actions.size(), 1u);
        EXPECT_EQ(result.actions[0], KeyboardDecider::Action{KeyboardDecider::KeyAction{code}});
    }
}

// Four blocks of 250 fill the window with 1000 units and still pass; a fifth would bring it to
// 1250 and is limited.
TEST(KeyboardDeciderTest, WindowsLimitMessagesAndUnits) {
    KeyboardDecider decider;
    const auto block = text(std::string(250, 'x'));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(decider.decideInWindow(block, kStart + i, ready()).outcome, Outcome::posted);
    EXPECT_EQ(decider.decideInWindow(block, kStart + 10, ready()).outcome, Outcome::limited);
    // A key adds no units, so it still passes the unit rule in the same window.
    EXPECT_EQ(
        decider.decideInWindow(KeyboardInputMessage::pressing(Key::returnKey), kStart + 20, ready())
            .outcome,
        Outcome::posted);
    // A new window (more than 999,999,999 ns later) starts both counts again.
    EXPECT_EQ(decider.decideInWindow(block, kStart + kSecond, ready()).outcome, Outcome::posted);

    KeyboardDecider counted;
    int admitted = 0;
    // Message count is checked separately through admit: 31 calls within 30 ns let 30 through, and
    // admit itself records the refused one under limited.
    for (int i = 0; i < 31; ++i) admitted += counted.admit(kStart + i) ? 1 : 0;
    EXPECT_EQ(admitted, 30);
    EXPECT_EQ(counted.counts[Outcome::limited], 1);
}

TEST(KeyboardDeciderTest, BusyWhenSomeoneTypesOnThisKeyboard) {
    struct Case {
        const char* name;
        // Both values are ages in seconds counted back from kStart, so the larger one happened
        // earlier.
        std::optional<double> sinceKeyDown;
        std::optional<double> sincePost;  // none: the injector has not posted yet
        bool busy;
    };
    // A recent key down counts as the injector's own if it lies close to the last post. At 0.34 s
    // against a post at 0.30 s the gap is 0.04 s and it is ours; at 0.36 s the gap is 0.06 s and
    // somebody else is typing. From 0.5 s on the key is too old to matter, and infinite or
    // negative ages are disregarded.
    const std::vector<Case> cases = {
        {"key 0.3 s ago, no post yet", 0.3, std::nullopt, true},
        {"key down is our own post", 0.31, 0.30, false},
        {"key down shortly before our post", 0.34, 0.30, false},
        {"key down well before our post", 0.36, 0.30, true},
        {"key down after our post", 0.4, 1.0, true},
        {"key down 0.5 s ago", 0.5, std::nullopt, false},
        {"no key down known", std::nullopt, std::nullopt, false},
        {"not finite", std::numeric_limits<double>::infinity(), std::nullopt, false},
        {"negative", -0.1, std::nullopt, false},
    };
    for (const auto& c : cases) {
        KeyboardDecider decider;
        if (c.sincePost)
            decider.lastPostNs = kStart - static_cast<std::uint64_t>(*c.sincePost * 1e9);
        Context context = ready();
        context.secondsSinceKeyDown = c.sinceKeyDown;
        EXPECT_EQ(decider.isBusy(context, kStart), c.busy) << c.name;
    }
    // A post stamped after now (another thread's clock reading) counts as just now.
    KeyboardDecider decider;
    // Subtracting this later stamp from now would wrap to a huge unsigned age, and our own key
    // down 0.01 s ago would then look like somebody typing.
    decider.lastPostNs = kStart + kSecond;
    Context context = ready();
    context.secondsSinceKeyDown = 0.01;
    EXPECT_FALSE(decider.isBusy(context, kStart));
}

TEST(KeyboardDeciderTest, SummaryCountsAndStartsAgain) {
    KeyboardDecider decider;
    EXPECT_FALSE(decider.summary());
    // Six bytes in UTF-8 but five UTF-16 units, and text_units below expects 5. The "a" refused
    // two calls later adds nothing to it.
    decider.decideAndCount(text("héllo"), kStart, ready());
    decider.decideAndCount(KeyboardInputMessage::pressing(Key::returnKey), kStart, ready());
    decider.decideAndCount(text("a"), kStart, with([](Context& c) { c.enabled = false; }));
    // The argument tells whether the message belongs to the same jam: both calls raise late, only
    // the true one raises late_same_jam.
    decider.countLate(true);
    decider.countLate(false);
    const auto fields = decider.summary();
    ASSERT_TRUE(fields);
    // Outcomes that did not occur, such as denied, are left out instead of being listed as zero.
    const LogFields expected = {{"text_units", 5}, {"keys", 1}, {"posted", 2},
                                {"disabled", 1},   {"late", 2}, {"late_same_jam", 1}};
    EXPECT_EQ(*fields, expected);
    // Reading the summary clears the counts, so the second call has nothing to report. The last
    // post time must survive that, because isBusy needs it to recognise the injector's own key
    // downs.
    EXPECT_FALSE(decider.summary());
    EXPECT_TRUE(decider.lastPostNs);
}

TEST(KeyboardDeciderTest, OutcomesCarryTheirWireTexts) {
    struct Case {
        Outcome outcome;
        const char* raw;
        const char* result;
        const char* legacy;  // null: no reply
    };
    // The raw text names the outcome in the log summary. The other two are coarser:
    // protectedTarget and unknownTarget share one result, and the legacy form merges these with
    // interrupted and frontChanged into notOnPhoneScreen. Posted and ignored have no legacy reply.
    const std::vector<Case> cases = {
        {Outcome::posted, "posted", "posted", nullptr},
        {Outcome::disabled, "disabled", "off", "off"},
        {Outcome::denied, "denied", "needsPermission", "needsPermission"},
        {Outcome::busy, "busy", "macTyping", "macTyping"},
        {Outcome::limited, "limited", "limited", "limited"},
        {Outcome::tooLong, "too_long", "tooLong", "tooLong"},
        {Outcome::ignored, "ignored", "ignored", nullptr},
        {Outcome::protectedTarget, "protected_target", "cannotConfirmTarget", "notOnPhoneScreen"},
        {Outcome::unknownTarget, "unknown_target", "cannotConfirmTarget", "notOnPhoneScreen"},
        {Outcome::interrupted, "interrupted", "interrupted", "notOnPhoneScreen"},
        {Outcome::late, "late", "late", "late"},
        {Outcome::frontChanged, "front_changed", "frontChanged", "notOnPhoneScreen"},
        {Outcome::tapNotDone, "tap_not_done", "tapNotDone", "tapNotDone"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyboardDecider::rawValue(c.outcome), c.raw);
        EXPECT_EQ(KeyboardDecider::resultText(c.outcome), c.result);
        const auto legacy = KeyboardDecider::legacyResultText(c.outcome);
        EXPECT_EQ(legacy.has_value(), c.legacy != nullptr) << c.raw;
        if (legacy && c.legacy) {
            EXPECT_EQ(*legacy, c.legacy);
        }
    }
}

TEST(KeyboardDeciderTest, SecureFocusIsAskedOnlyOfUnprotectedSystemPrograms) {
    using Front = KeyboardDecider::FrontApp;
    struct Case {
        const char* name;
        std::optional<Front> front;
        bool asks;
    };
    // The check is wanted only where its answer can change the outcome: not for this process or a
    // protected class, which are refused anyway, nor for ordinary paths. The path prefix has to
    // end at a slash, so /usr/library/x does not pass for /usr/lib.
    const std::vector<Case> cases = {
        {"none", std::nullopt, false},
        {"system path", Front{10, "Firefox-esr", "/usr/lib/firefox-esr/firefox-esr", "Firefox"},
         true},
        {"system path without class", Front{10, std::nullopt, "/usr/libexec/foo", std::nullopt},
         true},
        {"ordinary path", Front{10, "gedit", "/usr/bin/gedit", "gedit"}, false},
        {"no path", Front{10, "gedit", std::nullopt, std::nullopt}, false},
        {"this process", Front{4242, "duvela", "/usr/lib/duvela/duvela", std::nullopt}, false},
        {"protected already", Front{10, "Gcr-prompter", "/usr/libexec/gcr-prompter", std::nullopt},
         false},
        {"prefix only as a word", Front{10, "x", "/usr/library/x", std::nullopt}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyboardDecider::needsSecureFocusCheck(c.front, 4242), c.asks) << c.name;
}

}  // namespace keyboard_decider_tests
}  // namespace
}  // namespace duvela
