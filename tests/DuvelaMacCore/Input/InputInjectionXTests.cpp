// Input injection from end to end under an embedded X server: the display layer makes a HiDPI
// virtual display, the injectors run over the X11 input backend, and a recorder window on the
// virtual display logs the buttons and the text it receives. The injectors' queues and the clock
// are virtual; the X server and the recorder are real.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DuvelaMacCore/Input/InputInjectors.h"
#include "Platform/Input/LinuxXInputService.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/XServerFixture.h"

#include "tests/support/StandInProcess.h"
#include "tests/support/XInputRecorder.h"

namespace duvela {
namespace {
namespace input_injection_x_tests {

using testing::StandInProcess;
using testing::XInputRecorder;
using Kind = PointerEventMessage::Kind;
using Phase = PointerEventMessage::Phase;
using Button = XInputRecorder::Button;

// Passes everything to the real service; runs a hook after each text it posts.
class HookedInputService final : public platform::InputService {
  public:
    explicit HookedInputService(std::shared_ptr<platform::InputService> inner)
        : inner_(std::move(inner)) {}
    std::function<void()> afterText;

    bool postingPermitted() override { return inner_->postingPermitted(); }
    void postMouse(const platform::MouseEvent& e) override { inner_->postMouse(e); }
    void postWheel(const platform::WheelEvent& e) override { inner_->postWheel(e); }
    void postKey(std::uint16_t k, std::optional<std::int32_t> p) override { inner_->postKey(k, p); }
    void postText(std::u16string_view u, std::optional<std::int32_t> p) override {
        inner_->postText(u, p);
        if (afterText) afterText();
    }
    std::optional<platform::DisplayPoint> cursorLocation() override {
        return inner_->cursorLocation();
    }
    bool leftButtonDown() override { return inner_->leftButtonDown(); }
    bool modifiersHeld() override { return inner_->modifiersHeld(); }
    std::optional<double> secondsSinceUserKeyDown() override {
        return inner_->secondsSinceUserKeyDown();
    }
    platform::InputDisplay display(platform::DisplayID d) override { return inner_->display(d); }
    bool pointOnAnyDisplay(platform::DisplayPoint p) override {
        return inner_->pointOnAnyDisplay(p);
    }
    std::int32_t ownProcessID() override { return inner_->ownProcessID(); }
    std::optional<platform::FrontApplication> frontApplication() override {
        return inner_->frontApplication();
    }
    platform::FocusedField focusedField(std::int32_t pid) override {
        return inner_->focusedField(pid);
    }
    bool keyboardGrabbedElsewhere() override { return inner_->keyboardGrabbedElsewhere(); }
    void setFrontApplicationObserver(std::function<void()> o) override {
        inner_->setFrontApplicationObserver(std::move(o));
    }

  private:
    std::shared_ptr<platform::InputService> inner_;
};

class InputInjectionXTest : public testing::XDisplayTest {
  protected:
    void SetUp() override {
        XDisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto id = x->createVirtualDisplay({.name = "Duvela 640x400",
                                           .maxPixelsWide = 1280,
                                           .maxPixelsHigh = 800,
                                           .widthMillimeters = 150,
                                           .heightMillimeters = 94,
                                           .vendor = 31354,
                                           .product = 259,
                                           .serial = 11,
                                           .terminated = {}});
        ASSERT_TRUE(id);
        ASSERT_TRUE(x->applyVirtualDisplaySettings(*id, true, {{640, 400, 60.0}}));
        display = *id;
        const auto facts = x->facts(display);
        ASSERT_TRUE(facts);
        bounds = facts->bounds;
        pixels = facts->pixelBounds;
        ASSERT_EQ(pixels.width, 2 * static_cast<std::int64_t>(bounds.width));

        platform::LinuxXInputService::Options options;
        options.displayName = server->displayName();
        auto opened = platform::LinuxXInputService::open(options);
        ASSERT_TRUE(opened) << opened.error();
        backend = *opened;
        // The backend learns of the new display from the server's announcements.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (backend->display(display).bounds != bounds &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(backend->display(display).bounds, bounds);
        service = std::make_shared<HookedInputService>(backend);

        scope.emplace(*clock);
        auto made = InputInjectors::make(
            InputLog{[this](std::string_view event, LogFields) {
                events.withLock([&](auto& e) { e.push_back(std::string(event)); });
            }},
            service,
            {std::make_shared<platform::ManualQueue>(clock, "test.duvela.pointer"),
             std::make_shared<platform::ManualQueue>(clock, "test.duvela.keyboard"),
             std::make_shared<platform::ManualQueue>(clock, "test.global")},
            {.doubleClickInterval = 0.4, .keyboardPostToPid = false, .watch = watch});
        pointer = made.pointer;
        keyboard = made.keyboard;
        keyboard->onResult.set([this](KeyboardInjector::Reply r) {
            replies.withLock([&](auto& list) { list.push_back(r.message); });
        });
        pointer->startSession(true);
        pointer->setTarget(display, true);
        keyboard->setTarget(display, true);
        clock->runUntilIdle();
        ASSERT_GT(app.pid(), 0);
    }

    void TearDown() override {
        pointer.reset();
        keyboard.reset();
        scope.reset();
        service.reset();
        backend.reset();
        XDisplayTest::TearDown();
    }

    // A recorder window covering the virtual display, owned (in the window manager's eyes) by
    // the stand-in process.
    std::unique_ptr<XInputRecorder> recorderOnDisplay(const std::string& className = "Recorder") {
        auto r = std::make_unique<XInputRecorder>(server->displayName(), pixels.x, pixels.y,
                                                  pixels.width, pixels.height, className);
        EXPECT_TRUE(r->ok());
        return r;
    }

    // The root pixel of a phone position (0...1) on the virtual display.
    std::pair<int, int> pixelAt(double nx, double ny) const {
        const auto p = PointerDecider::mapPoint(nx, ny, bounds);
        const double scale = static_cast<double>(pixels.width) / bounds.width;
        return {static_cast<int>(pixels.x + (p.x - bounds.x) * scale),
                static_cast<int>(pixels.y + (p.y - bounds.y) * scale)};
    }

    PointerEventMessage pointerAt(Kind kind, double nx, double ny) const {
        PointerEventMessage m;
        m.kind = kind;
        m.x = nx;
        m.y = ny;
        return m;
    }

    // Brings the window to the front as a window manager would, and lets the keyboard rules'
    // front-change time pass once the change has been noticed.
    void bringToFront(XInputRecorder& window, pid_t pid) {
        clock->advance(1'000'000);
        window.activate(pid);
        EXPECT_TRUE(window.waitFor([&] { return watch->secondsSinceChange() == 0.0; }));
        clock->advance(300'000'000);
    }

    KeyboardInputMessage text(std::string t, std::uint32_t id) const {
        auto m = KeyboardInputMessage::typing(std::move(t));
        m.id = id;
        return m;
    }

    std::vector<std::string> outcomes() const {
        std::vector<std::string> out;
        for (const auto& r : replies.get()) out.push_back(r.outcome);
        return out;
    }

    platform::DisplayID display = 0;
    PointRect bounds;
    PixelRect pixels;
    StandInProcess app;
    std::shared_ptr<platform::LinuxXInputService> backend;
    std::shared_ptr<HookedInputService> service;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::optional<platform::ScopedClockSource> scope;
    std::shared_ptr<FrontAppChangeWatch> watch = FrontAppChangeWatch::make();
    std::shared_ptr<PointerInjector> pointer;
    std::shared_ptr<KeyboardInjector> keyboard;
    Locked<std::vector<std::string>> events;
    Locked<std::vector<KeyboardResultMessage>> replies;
};

TEST_P(InputInjectionXTest, TouchesLandOnTheMappedPixels) {
    auto recorder = recorderOnDisplay();
    pointer->handle(pointerAt(Kind::click, 0.25, 0.5));
    pointer->handle(pointerAt(Kind::down, 0.25, 0.25));
    pointer->handle(pointerAt(Kind::drag, 0.5, 0.5));
    pointer->handle(pointerAt(Kind::up, 0.75, 0.75));
    auto began = pointerAt(Kind::scroll, 0.5, 0.5);
    began.phase = Phase::began;
    auto changed = began;
    changed.phase = Phase::changed;
    changed.dy = -0.25;  // 100 points: two notches down, half a notch carried
    auto ended = began;
    ended.phase = Phase::ended;
    for (const auto& m : {began, changed, ended}) pointer->handle(m);
    clock->runUntilIdle();

    const auto [cx, cy] = pixelAt(0.25, 0.5);
    const auto [dx, dy] = pixelAt(0.25, 0.25);
    const auto [ux, uy] = pixelAt(0.75, 0.75);
    const auto [sx, sy] = pixelAt(0.5, 0.5);
    const std::vector<Button> expected = {
        {1, true, cx, cy}, {1, false, cx, cy}, {1, true, dx, dy}, {1, false, ux, uy},
        {5, true, sx, sy}, {5, false, sx, sy}, {5, true, sx, sy}, {5, false, sx, sy}};
    EXPECT_TRUE(recorder->waitFor([&] { return recorder->buttons().size() >= expected.size(); }));
    EXPECT_EQ(recorder->buttons(), expected);

    // A held button is let go once control has been silent for more than 3 s.
    pointer->noteControlHeard(clock->nowNs());
    pointer->handle(pointerAt(Kind::down, 0.5, 0.5));
    clock->runUntilIdle();
    clock->advance(3'000'000'000);
    pointer->tick();
    clock->runUntilIdle();
    // The press arrives; no release follows it yet.
    EXPECT_TRUE(
        recorder->waitFor([&] { return recorder->buttons().size() >= expected.size() + 1; }));
    recorder->settle();
    EXPECT_EQ(recorder->buttons().size(), expected.size() + 1);
    clock->advance(1'000'000);
    pointer->tick();
    clock->runUntilIdle();
    EXPECT_TRUE(
        recorder->waitFor([&] { return recorder->buttons().size() == expected.size() + 2; }));
    EXPECT_EQ(recorder->buttons().back(), (Button{1, false, sx, sy}));
}

TEST_P(InputInjectionXTest, TextArrivesIntactAndStopsWhenTheFocusMoves) {
    auto recorder = recorderOnDisplay();
    bringToFront(*recorder, app.pid());
    keyboard->handle(text("héllo 日本 😀", 1), 1);
    keyboard->handle(KeyboardInputMessage::pressing(KeyboardInputMessage::Key::returnKey), 1);
    clock->runUntilIdle();
    EXPECT_TRUE(recorder->waitFor([&] { return !recorder->keys().empty(); }));
    EXPECT_EQ(recorder->text(), "héllo 日本 😀");
    EXPECT_EQ(recorder->keys(), std::vector<KeySym>{XK_Return});
    EXPECT_EQ(outcomes(), std::vector<std::string>{"posted"});

    // Another application comes to the front after the first chunk of a text.
    XInputRecorder other(server->displayName(), 0, 0, 100, 100, "Other");
    ASSERT_TRUE(other.ok());
    service->afterText = [&] {
        service->afterText = nullptr;
        other.activate(app.pid() + 100000);
    };
    keyboard->handle(text(std::string(40, 'a'), 2), 1);
    clock->runUntilIdle();
    const auto replies = this->replies.get();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], (KeyboardResultMessage{"interrupted", 2, std::int64_t{16}}));
    EXPECT_TRUE(recorder->waitFor([&] { return recorder->text().size() >= 16 + 17; }));
    other.settle();
    EXPECT_EQ(recorder->text(), "héllo 日本 😀" + std::string(16, 'a'));
    EXPECT_EQ(other.keyPresses(), 0);
}

TEST_P(InputInjectionXTest, ProtectedTargetsReceiveNoKeyPress) {
    // A passphrase prompt in front.
    auto prompt = recorderOnDisplay("Pinentry-gtk-2");
    bringToFront(*prompt, app.pid());
    keyboard->handle(text("secret", 1), 1);
    clock->runUntilIdle();
    prompt->settle();
    EXPECT_EQ(prompt->keyPresses(), 0);

    // An ordinary window in front, but another client holds the keyboard grabbed.
    auto editor = recorderOnDisplay("Editor");
    bringToFront(*editor, app.pid());
    XInputRecorder locker(server->displayName(), 0, 0, 50, 50, "Locker");
    ASSERT_TRUE(locker.ok());
    ASSERT_TRUE(locker.grabKeyboard());
    keyboard->handle(text("secret", 2), 1);
    clock->runUntilIdle();
    locker.settle();
    EXPECT_EQ(editor->keyPresses(), 0);
    EXPECT_EQ(locker.keyPresses(), 0);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"cannotConfirmTarget", "cannotConfirmTarget"}));

    // Let go: the same text goes through.
    locker.ungrabKeyboard();
    keyboard->handle(text("open", 3), 1);
    clock->runUntilIdle();
    EXPECT_TRUE(editor->waitFor([&] { return editor->text() == "open"; }));
}

INSTANTIATE_TEST_SUITE_P(XServers, InputInjectionXTest,
                         ::testing::ValuesIn(testing::installedXKinds()), testing::xKindTestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(InputInjectionXTest);

}  // namespace input_injection_x_tests
}  // namespace
}  // namespace duvela
