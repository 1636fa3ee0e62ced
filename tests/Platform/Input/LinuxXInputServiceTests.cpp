// The X11 input backend against an embedded X server: what it posts reaches a window of the
// test's own, and the facts it reads follow what other clients do.
// gtest before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Input/LinuxXInputService.h"
#include "tests/support/XServerFixture.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "tests/support/XInputRecorder.h"
#include "tests/support/XKeymapWatcher.h"

namespace duvela::platform {
namespace {

using testing::KeymapWatcher;
using testing::XInputRecorder;

class LinuxXInputServiceTest : public testing::XServerTest {
  protected:
    void SetUp() override {
        XServerTest::SetUp();
        // A skip inside the base SetUp only returns from that function, so it has to be checked
        // here before the service is opened.
        if (IsSkipped()) return;
        auto opened = LinuxXInputService::open(options());
        ASSERT_TRUE(opened) << opened.error();
        input = *opened;
        // The main display only, at scale 1: points are root pixels.
        const auto layout = input->layout();
        // The count is asserted first because the next lines index the first display.
        ASSERT_EQ(layout.displays.size(), 1u);
        ASSERT_EQ(layout.displays[0].points, (PointRect{0, 0, 1440, 900}));
        ASSERT_EQ(layout.displays[0].pixels, (PixelRect{0, 0, 1440, 900}));
    }
    void TearDown() override {
        // The service lets go of its display before the base class tears the fixture down.
        input.reset();
        XServerTest::TearDown();
    }

    LinuxXInputService::Options options(bool denyPosting = false) const {
        LinuxXInputService::Options o;
        o.displayName = server->displayName();
        o.denyPosting = denyPosting;
        return o;
    }

    std::shared_ptr<LinuxXInputService> input;
};

// The window covers root pixels 100 to 499 across and 100 to 399 down, so every position posted
// here falls inside it.
TEST_P(LinuxXInputServiceTest, ClicksAndScrollsReachTheWindowUnderThePointer) {
    XInputRecorder recorder(server->displayName(), 100, 100, 400, 300);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(input->postingPermitted());
    input->postMouse({MouseEventType::mouseMoved, {150.7, 180.2}});
    // Fractions are dropped, not rounded: 150.7 becomes 150.
    EXPECT_EQ(input->cursorLocation(), (DisplayPoint{150, 180}));
    input->postMouse({MouseEventType::leftMouseDown, {160, 190}, MouseButton::left, 1});
    EXPECT_TRUE(input->leftButtonDown());
    input->postMouse({MouseEventType::leftMouseDragged, {200, 220}, MouseButton::left, 1});
    input->postMouse({MouseEventType::leftMouseUp, {210, 230}, MouseButton::left, 1});
    EXPECT_FALSE(input->leftButtonDown());
    input->postMouse({MouseEventType::rightMouseDown, {300, 250}, MouseButton::right, 1});
    input->postMouse({MouseEventType::rightMouseUp, {300, 250}, MouseButton::right, 1});
    // 100 points down is two and a half notches: two now, the half carried to the next event.
    input->postWheel({-100, 0, std::nullopt});
    // At 40 points a notch, -100 gives two notches and leaves -20. Another -20 completes the third
    // notch down, and 45 sideways gives one horizontal notch with 5 left over.
    input->postWheel({-20, 45, std::nullopt});
    using B = XInputRecorder::Button;
    // The move and the drag add no entries. Each wheel notch shows up as a press and release of
    // button 5 (down) or 6 (sideways), at the pointer's last position, 300, 250.
    const std::vector<B> expected = {
        {1, true, 160, 190}, {1, false, 210, 230}, {3, true, 300, 250}, {3, false, 300, 250},
        {5, true, 300, 250}, {5, false, 300, 250}, {5, true, 300, 250}, {5, false, 300, 250},
        {5, true, 300, 250}, {5, false, 300, 250}, {6, true, 300, 250}, {6, false, 300, 250}};
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.buttons().size() >= expected.size(); }));
    EXPECT_EQ(recorder.buttons(), expected);
}

TEST_P(LinuxXInputServiceTest, TextArrivesIntactThroughTheInputMethod) {
    XInputRecorder recorder(server->displayName(), 100, 100, 400, 300);
    ASSERT_TRUE(recorder.ok());
    recorder.activate();
    // The emoji lies outside the basic plane, so it is two UTF-16 units that must arrive as one
    // character.
    input->postText(u"héllo 日本 😀", std::nullopt);
    // Keys of the keymap, with and without Shift.
    input->postText(u"Hello, World! ~_0", std::nullopt);
    input->postKey(VirtualKey::returnKey, std::nullopt);
    input->postKey(VirtualKey::leftArrow, std::nullopt);
    // Return and Left are posted last, so once both have been recorded the text before them has
    // arrived too.
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.keys().size() >= 2; }));
    EXPECT_EQ(recorder.text(), "héllo 日本 😀Hello, World! ~_0");
    EXPECT_EQ(recorder.keys(), (std::vector<KeySym>{XK_Return, XK_Left}));
    // Our own posts are not the user typing.
    EXPECT_FALSE(input->secondsSinceUserKeyDown());
}

TEST_P(LinuxXInputServiceTest, MoreCharactersThanSpareKeycodesStillArriveIntact) {
    XInputRecorder recorder(server->displayName(), 100, 100, 400, 300);
    ASSERT_TRUE(recorder.ok());
    recorder.activate();
    // Thirty distinct characters the keymap lacks: spare keycodes must be reused on the way.
    std::u16string text;
    // U+4E00 to U+4E1D each fit in one UTF-16 unit.
    for (char16_t c = 0x4E00; c < 0x4E00 + 30; ++c) text.push_back(c);
    input->postText(text, std::nullopt);
    std::string expected;
    for (char32_t c = 0x4E00; c < 0x4E00 + 30; ++c) {
        // The expected text is encoded by hand as three-byte UTF-8: U+4E01 becomes E4 B8 81.
        expected.push_back(static_cast<char>(0xE0 | (c >> 12)));
        expected.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        expected.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.keyPresses() >= 30; }));
    EXPECT_EQ(recorder.text(), expected);
}

TEST_P(LinuxXInputServiceTest, TheKeymapIsLeftAloneUnlessACharacterHasNoKey) {
    KeymapWatcher watcher(server->displayName());
    ASSERT_TRUE(watcher.ok());
    // The fixture's own service is closed first, so that the map read next is the one without any
    // service running.
    input.reset();
    const auto before = watcher.keymap();
    // The result is dropped on purpose: the counts checked later should cover only what follows.
    watcher.notifications();

    // Started and quit with only pointer events and keys of the keymap on the way.
    {
        // The recorder is declared before the service and so outlives it. The service is gone by
        // the time the block ends, and the checks after it cover quitting as well.
        XInputRecorder recorder(server->displayName(), 100, 100, 400, 300);
        ASSERT_TRUE(recorder.ok());
        recorder.activate();
        auto opened = LinuxXInputService::open(options());
        ASSERT_TRUE(opened) << opened.error();
        (*opened)->postMouse({MouseEventType::mouseMoved, {150, 180}});
        (*opened)->postText(u"abc", std::nullopt);
        (*opened)->postKey(VirtualKey::returnKey, std::nullopt);
        // Four presses are a, b, c and Return; Return does not appear in the text.
        EXPECT_TRUE(recorder.waitFor([&] { return recorder.keyPresses() >= 4; }));
        EXPECT_EQ(recorder.text(), "abc");
    }
    EXPECT_EQ(watcher.notifications().all, 0);
    EXPECT_EQ(watcher.keymap(), before);

    // Two characters without a key: they borrow spare keycodes, and the map is as it was once
    // the service is gone.
    {
        XInputRecorder recorder(server->displayName(), 100, 100, 400, 300);
        ASSERT_TRUE(recorder.ok());
        recorder.activate();
        auto opened = LinuxXInputService::open(options());
        ASSERT_TRUE(opened) << opened.error();
        (*opened)->postText(u"é€", std::nullopt);
        // The wait has to finish inside the block, while the borrowed keycodes still stand for
        // these characters.
        EXPECT_TRUE(recorder.waitFor([&] { return recorder.keyPresses() >= 2; }));
        EXPECT_EQ(recorder.text(), "é€");
    }
    // Given and given back in one request for each run of consecutive spare keycodes.
    EXPECT_EQ(watcher.notifications().requests, 2 * watcher.runsOfFirstSpareKeycodes(2));
    EXPECT_EQ(watcher.keymap(), before);
}

TEST_P(LinuxXInputServiceTest, FrontApplicationFollowsTheActiveWindow) {
    int changes = 0;
    std::mutex mutex;
    // The count is guarded by a mutex because the observer may be called on a thread other than
    // the test's.
    input->setFrontApplicationObserver([&] {
        std::lock_guard lock(mutex);
        ++changes;
    });
    EXPECT_FALSE(input->frontApplication());
    XInputRecorder recorder(server->displayName(), 100, 100, 200, 200, "Pinentry-gtk-2");
    ASSERT_TRUE(recorder.ok());
    recorder.activate();
    const auto front = input->frontApplication();
    ASSERT_TRUE(front);
    // The recorder's window belongs to this very process, so the pid and executable expected are
    // the test's own.
    EXPECT_EQ(front->pid, getpid());
    EXPECT_EQ(front->appID, "Pinentry-gtk-2");
    EXPECT_EQ(front->executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    // At least one change is required, not an exact number, since activating a window may be
    // reported more than once.
    EXPECT_TRUE(recorder.waitFor([&] {
        std::lock_guard lock(mutex);
        return changes >= 1;
    }));
    // Keys for another process are not posted.
    input->postText(u"x", getpid() + 1);
    // The refused "x" goes first, so if it had been posted it would come before "y". Settling then
    // gives any stray key time to show up.
    input->postText(u"y", getpid());
    EXPECT_TRUE(recorder.waitFor([&] { return !recorder.text().empty(); }));
    recorder.settle();
    EXPECT_EQ(recorder.text(), "y");

    // A window of a client on another machine: its process id means nothing here.
    Display* dpy = XOpenDisplay(server->displayName().c_str());
    ASSERT_TRUE(dpy);
    const std::string elsewhere = "another-machine.invalid";
    XChangeProperty(dpy, recorder.window(), XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(elsewhere.data()),
                    static_cast<int>(elsewhere.size()));
    // The sync makes the server apply the new property before the service reads it through its own
    // connection.
    XSync(dpy, False);
    XCloseDisplay(dpy);
    const auto remote = input->frontApplication();
    ASSERT_TRUE(remote);
    EXPECT_FALSE(remote->pid);
    EXPECT_FALSE(remote->executablePath);
    // Only the facts tied to the process are withheld; the application's name is still reported.
    EXPECT_EQ(remote->appID, "Pinentry-gtk-2");
}

TEST_P(LinuxXInputServiceTest, GrabsAndHeldModifiersAreSeen) {
    // The locker shares this process but has its own X connection, and that is enough for its grab
    // to count as elsewhere.
    XInputRecorder locker(server->displayName(), 0, 0, 50, 50, "Xscreensaver");
    ASSERT_TRUE(locker.ok());
    EXPECT_FALSE(input->keyboardGrabbedElsewhere());
    ASSERT_TRUE(locker.grabKeyboard());
    EXPECT_TRUE(input->keyboardGrabbedElsewhere());
    locker.ungrabKeyboard();
    EXPECT_FALSE(input->keyboardGrabbedElsewhere());

    Display* other = XOpenDisplay(server->displayName().c_str());
    ASSERT_TRUE(other);
    // The keys come from a second connection, not from the service. CurrentTime is zero, meaning
    // no delay, and the sync ensures the server has handled the key before the next check.
    auto press = [&](KeySym sym, bool down) {
        XTestFakeKeyEvent(other, XKeysymToKeycode(other, sym), down, CurrentTime);
        XSync(other, False);
    };
    EXPECT_FALSE(input->modifiersHeld());
    press(XK_Shift_L, true);
    EXPECT_TRUE(input->modifiersHeld());
    press(XK_Shift_L, false);
    EXPECT_FALSE(input->modifiersHeld());
    // Caps Lock locked on is not a held modifier.
    press(XK_Caps_Lock, true);
    press(XK_Caps_Lock, false);
    EXPECT_FALSE(input->modifiersHeld());
    // A second press and release switches the lock off again.
    press(XK_Caps_Lock, true);
    press(XK_Caps_Lock, false);
    XCloseDisplay(other);
}

TEST_P(LinuxXInputServiceTest, PostingCanBeDenied) {
    // Opening succeeds even when posting is denied; the denial shows in postingPermitted() and in
    // events that go nowhere.
    auto denied = LinuxXInputService::open(options(true));
    ASSERT_TRUE(denied);
    EXPECT_FALSE((*denied)->postingPermitted());
    XInputRecorder recorder(server->displayName(), 100, 100, 200, 200);
    ASSERT_TRUE(recorder.ok());
    (*denied)->postMouse({MouseEventType::leftMouseDown, {150, 150}, MouseButton::left, 1});
    (*denied)->postMouse({MouseEventType::leftMouseUp, {150, 150}, MouseButton::left, 1});
    // An event that must not come cannot be waited for, so the recorder is given time to settle
    // before it is checked to be empty.
    recorder.settle();
    EXPECT_TRUE(recorder.buttons().empty());
}

// Every test above runs once for each kind of X server installed.
INSTANTIATE_TEST_SUITE_P(XServers, LinuxXInputServiceTest,
                         ::testing::ValuesIn(testing::installedXKinds()), testing::xKindTestName);
// With no X server installed the list is empty, and without this line GoogleTest would report the
// uninstantiated suite as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LinuxXInputServiceTest);

}  // namespace
}  // namespace duvela::platform
