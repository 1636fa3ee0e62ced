/*
 * Checks what KeyboardInjector types, refuses and answers, on an InputRig with a recording input
 * service and a clock the test moves. handle() takes a message in and can refuse it at once; the
 * rest waits until run() lets the queue decide, post and reply. The decision depends on the
 * service's facts (front application, permission, focused field, held modifiers), so changing them
 * between calls changes the result. Outcomes are compared as strings in the order the replies were
 * sent.
 */
#include "DuvelaMacCore/Input/KeyboardInjector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InputRig.h"

namespace duvela {
namespace {
namespace keyboard_injector_tests {

using testing::InputRig;
using testing::kFrontPID;
using testing::kMs;
using testing::kPhoneDisplay;
using testing::kSecond;
using Posted = platform::RecordingInputService::Posted;
using Text = platform::RecordingInputService::Text;
using Facts = platform::RecordingInputService::Facts;

// Builds the expected list of posted texts, one entry per chunk. The pid takes part in the
// comparison and stays empty unless typing is directed at one process.
std::vector<Posted> texts(std::initializer_list<const char16_t*> units,
                          std::optional<std::int32_t> pid = std::nullopt) {
    std::vector<Posted> out;
    for (auto u : units) out.push_back(Text{u, pid});
    return out;
}

TEST(KeyboardInjectorTest, TextIsTypedInChunksAndAnswered) {
    InputRig rig;
    rig.start();
    rig.keyboard->handle(rig.text("Hello, phone keyboard!", 5), 1);
    rig.keyboard->handle(KeyboardInputMessage::pressing(KeyboardInputMessage::Key::returnKey), 1);
    rig.run();
    // The 22 characters are split after 16, so the first chunk ends inside a word and the second
    // holds the remaining 6.
    auto expected = texts({u"Hello, phone key", u"board!"});
    expected.push_back(
        platform::RecordingInputService::Key{platform::VirtualKey::returnKey, std::nullopt});
    EXPECT_EQ(rig.service->posted(), expected);
    // The key had no id: a posted message without one gets no reply.
    ASSERT_EQ(rig.replies.get().size(), 1u);
    EXPECT_EQ(rig.replies.get()[0],
              (KeyboardInjector::Reply{KeyboardResultMessage{"posted", 5, std::nullopt}, 1}));
}

TEST(KeyboardInjectorTest, IntakeAndQueueLimits) {
    // More than 30 in one second: the rest are limited, and at most 10 of them acknowledged.
    InputRig rig;
    rig.start();
    // Running the queue after each message keeps it from filling up, so only the rate limit is at
    // work: of 45 messages 30 are posted and 15 limited, and 10 of those 15 are answered, which
    // makes 40 outcomes.
    for (std::uint32_t i = 0; i < 45; ++i) {
        rig.keyboard->handle(rig.text("a", i), 1);
        rig.run();
    }
    auto outcomes = rig.outcomes();
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "posted"), 30);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "limited"), 10);
    EXPECT_EQ(outcomes.size(), 40u);

    // A ninth message while eight wait is limited; a new target answers the eight "off".
    InputRig waiting;
    waiting.start();
    for (std::uint32_t i = 0; i < 9; ++i) waiting.keyboard->handle(waiting.text("a", i), 1);
    // The limit is answered from within handle(), before the queue has run, so this reply comes
    // ahead of those for the eight that still wait.
    EXPECT_EQ(waiting.outcomes(), std::vector<std::string>{"limited"});
    waiting.keyboard->setTarget(kPhoneDisplay, true);
    waiting.run();
    std::vector<std::string> expected(9, "off");
    expected[0] = "limited";
    EXPECT_EQ(waiting.outcomes(), expected);
    EXPECT_TRUE(waiting.service->posted().empty());
}

TEST(KeyboardInjectorTest, MessagesOfAJamAreLateAndSummarised) {
    InputRig rig;
    rig.start();
    rig.advance(10 * kSecond);
    rig.keyboard->handle(rig.text("stale", 1, 1300), 1);  // opens the jam now
    rig.advance(50 * kMs);
    // This text is 100 ms old and the stale one arrived 50 ms ago, so it left the phone 50 ms
    // before that arrival. The next one is 10 ms old and left 40 ms after it.
    rig.keyboard->handle(rig.text("same jam", 2, 100), 1);  // sent before the stale one came
    rig.keyboard->handle(rig.text("fresh", 3, 10), 1);      // sent after: closes the jam
    rig.run();
    EXPECT_EQ(rig.outcomes(), (std::vector<std::string>{"late", "late", "posted"}));
    rig.keyboard->logSummary();
    rig.run();
    auto summary = rig.log("keyboard");
    ASSERT_EQ(summary.size(), 1u);
    // Only posted text counts towards text_units, here the 5 units of "fresh". Both refused
    // messages count as late, the second also as part of the same jam.
    EXPECT_EQ(
        summary[0].fields,
        (LogFields{
            {"text_units", 5}, {"keys", 0}, {"posted", 1}, {"late", 2}, {"late_same_jam", 1}}));
    // A period in which nothing was decided writes nothing.
    rig.keyboard->logSummary();
    rig.run();
    EXPECT_EQ(rig.log("keyboard").size(), 1u);
}

TEST(KeyboardInjectorTest, PostingStopsWhenTheFrontApplicationChanges) {
    InputRig rig;
    rig.start();
    // The hook runs after a post, so the front process changes between the first chunk and the
    // second. Of the 40 characters only the first 16 go out, and the reply carries that number.
    rig.service->setAfterPost(
        [&](const Posted&) { rig.service->updateFacts([](Facts& f) { f.front->pid = 999; }); });
    rig.keyboard->handle(rig.text(std::string(40, 'x'), 9), 1);
    rig.run();
    EXPECT_EQ(rig.service->posted().size(), 1u);
    ASSERT_EQ(rig.replies.get().size(), 1u);
    EXPECT_EQ(rig.replies.get()[0].message,
              (KeyboardResultMessage{"interrupted", 9, std::int64_t{16}}));

    // Decided while only a window class was known, its process found by the time of posting:
    // nothing is posted, since there is no process to check the front against.
    InputRig classOnly;
    classOnly.service->updateFacts([](Facts& f) {
        f.front = platform::FrontApplication{std::nullopt, "gedit", std::nullopt, std::nullopt};
    });
    auto system = InputInjectors::keyboardSystem(classOnly.service, classOnly.watch, false);
    // Replaces only the process lookup; the facts read for the decision still describe a front
    // application without a process.
    system.frontPID = [] { return std::optional<std::int32_t>(kFrontPID); };
    auto keyboard = KeyboardInjector::make(
        {}, system, std::make_shared<InputJamBox>(),
        std::make_shared<platform::ManualQueue>(classOnly.clock, "test.duvela.keyboard2"));
    std::vector<std::string> outcomes;
    keyboard->onResult.set(
        [&](KeyboardInjector::Reply r) { outcomes.push_back(r.message.outcome); });
    keyboard->setTarget(kPhoneDisplay, true);
    keyboard->handle(classOnly.text("abc", 4), 1);
    classOnly.run();
    EXPECT_TRUE(classOnly.service->posted().empty());
    EXPECT_EQ(outcomes, std::vector<std::string>{"frontChanged"});
}

TEST(KeyboardInjectorTest, ProtectedTargetsReceiveNothing) {
    struct Case {
        const char* name;
        std::function<void(Facts&)> change;
        const char* outcome;
        // Whether the decision gets as far as querying the focused field. The rows with false are
        // refused without that query.
        bool asksFocus;
    };
    const std::vector<Case> cases = {
        {"this application", [](Facts& f) { f.front->pid = f.ownPID; }, "cannotConfirmTarget",
         false},
        {"passphrase prompt", [](Facts& f) { f.front->appID = "Pinentry-gtk-2"; },
         "cannotConfirmTarget", false},
        {"keyboard grabbed", [](Facts& f) { f.keyboardGrabbed = true; }, "cannotConfirmTarget",
         false},
        {"system program, password field",
         [](Facts& f) {
             f.front->executablePath = "/usr/libexec/gnome-initial-setup";
             f.focusedField = platform::FocusedField::secure;
         },
         "cannotConfirmTarget", true},
        {"system program, accessibility unreachable",
         [](Facts& f) {
             f.front->executablePath = "/usr/lib/firefox-esr/firefox-esr";
             f.focusedField = platform::FocusedField::unknown;
         },
         "cannotConfirmTarget", true},
        {"no permission", [](Facts& f) { f.permitted = false; }, "needsPermission", false},
        {"modifier held", [](Facts& f) { f.modifiersHeld = true; }, "macTyping", false},
        {"nothing in front", [](Facts& f) { f.front.reset(); }, "cannotConfirmTarget", false},
    };
    for (const auto& c : cases) {
        InputRig rig;
        rig.start();
        rig.service->updateFacts(c.change);
        rig.keyboard->handle(rig.text("secret", 1), 1);
        rig.run();
        EXPECT_TRUE(rig.service->posted().empty()) << c.name;
        EXPECT_EQ(rig.outcomes(), std::vector<std::string>{c.outcome}) << c.name;
        EXPECT_EQ(rig.service->focusQueries().empty(), !c.asksFocus) << c.name;
    }
}

TEST(KeyboardInjectorTest, OlderPhonesGetThinnedReplies) {
    InputRig rig;
    rig.start();
    // Without an id a posted text stays unanswered. A refusal is still reported, but as
    // notOnPhoneScreen, where a message with an id would be told cannotConfirmTarget.
    rig.keyboard->handle(rig.text("ok", std::nullopt), 1);
    rig.run();
    EXPECT_TRUE(rig.replies.get().empty());
    rig.service->updateFacts([](Facts& f) { f.front.reset(); });
    // The refusals fall at 0, 500 and 1000 ms and, after the extra second, at 2500 ms. Four
    // refusals give two replies, so repeats close together stay silent.
    for (int i = 0; i < 3; ++i) {
        rig.keyboard->handle(rig.text("x", std::nullopt), 1);
        rig.advance(500 * kMs);
    }
    rig.advance(1 * kSecond);
    rig.keyboard->handle(rig.text("x", std::nullopt), 1);
    rig.run();
    EXPECT_EQ(rig.outcomes(), (std::vector<std::string>{"notOnPhoneScreen", "notOnPhoneScreen"}));
    for (const auto& r : rig.replies.get()) EXPECT_FALSE(r.message.id);
}

TEST(KeyboardInjectorTest, TypingToTheFrontProcessOnly) {
    // The second flag makes posts carry the front process, so kFrontPID is expected where plain
    // typing has no pid.
    InputRig rig(false, true);
    rig.start();
    rig.keyboard->handle(rig.text("pid", 1), 1);
    rig.run();
    EXPECT_EQ(rig.service->posted(), texts({u"pid"}, kFrontPID));
}

TEST(KeyboardInjectorTest, TargetReportsFollowTheFrontApplication) {
    InputRig rig;
    // Asking for reports sends one before input is enabled; start() causes the second and the
    // front change the third. After setTargetWanted(false) a further change sends nothing.
    rig.keyboard->setTargetWanted(true, 3);
    rig.run();
    rig.start();  // enabling reports again
    rig.service->updateFacts([](Facts& f) {
        f.front =
            platform::FrontApplication{f.ownPID, "duvela", "/usr/bin/duvela", "Duvela\n  host"};
    });
    rig.service->noteFrontChanged();  // the change alone reports again
    rig.run();
    rig.keyboard->setTargetWanted(false, 3);
    rig.service->noteFrontChanged();
    rig.run();
    const auto reports = rig.targets.get();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, (KeyboardTargetMessage{std::nullopt, std::nullopt, true}));
    EXPECT_EQ(reports[1].message, (KeyboardTargetMessage{std::nullopt, "Text Editor", false}));
    // The line break and the spaces after it in the name are reduced to a single space.
    EXPECT_EQ(reports[2].message, (KeyboardTargetMessage{std::nullopt, "Duvela host", true}));
    EXPECT_EQ(reports[2].session, 3u);

    // Typing right after the change is held back.
    rig.keyboard->handle(rig.text("too soon", 1), 1);
    rig.advance(100 * kMs);
    rig.service->updateFacts([](Facts& f) { f.front->pid = 778; });
    // The front process has just become 778, so this text is refused as frontChanged. Another 300
    // ms later, with the process still 778, a text is posted.
    rig.keyboard->handle(rig.text("in time", 2), 1);
    rig.run();
    rig.advance(300 * kMs);
    rig.keyboard->handle(rig.text("now", 3), 1);
    rig.run();
    EXPECT_EQ(rig.outcomes(),
              (std::vector<std::string>{"cannotConfirmTarget", "frontChanged", "posted"}));
}

TEST(KeyboardInjectorTest, FirstPostOfASessionIsSignalled) {
    InputRig rig;
    int firsts = 0;
    rig.keyboard->onFirstPosted.set([&](std::monostate) { ++firsts; });
    rig.start();
    for (int i = 0; i < 2; ++i) rig.keyboard->handle(rig.text("a", 1), 1);
    rig.run();
    // Arms the signal again. The two texts before it raised it once between them, and the text of
    // session 2 raises it a second time.
    rig.keyboard->expectFirstPost();
    rig.keyboard->handle(rig.text("a", 1), 2);
    rig.run();
    EXPECT_EQ(firsts, 2);
}

}  // namespace keyboard_injector_tests
}  // namespace
}  // namespace duvela
