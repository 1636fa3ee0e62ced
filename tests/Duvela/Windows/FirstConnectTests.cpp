// The first-connect notice's controller on a manual clock: the corner it takes on the screen
// beside the phone, on whichever side the phone stands, and its 5 s that restart with each
// showing.
#include <gtest/gtest.h>

#include "Duvela/Windows/FirstConnect.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/Duvela/Windows/ScreenDirectoryFake.h"

namespace duvela::testing {
namespace {

using windows::FirstConnectController;
// The manual queue is advanced in nanoseconds, so 5 * second - 1 stops one nanosecond short of the
// notice's limit.
constexpr std::uint64_t second = 1'000'000'000;

// Records what the controller asks for. The place stays empty until moveTo is called, so a notice
// that was never placed can't pass for one placed at 0, 0.
struct FakePanel final : windows::FirstConnectPanel {
    std::optional<std::pair<double, double>> at;
    bool visible = false;
    std::string text;
    // The fixed width of 300 is what the expected places subtract from the screen's right edge, so
    // changing it here means changing them too.
    std::pair<double, double> setContent(PhoneSide side, bool trying) override {
        text = windows::firstConnectTexts::detail(side, trying);
        return {300, 90};
    }
    void moveTo(double x, double y) override { at = {x, y}; }
    void showInFront() override { visible = true; }
    void hide() override { visible = false; }
};

// The controller is declared last because it is built from the screens and the queue, and members
// are built in declaration order and destroyed in reverse.
struct PanelRig {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    FakeScreenDirectory screens;
    int made = 0;
    FirstConnectController controller{screens, main, [this] {
                                          ++made;
                                          return std::make_unique<FakePanel>();
                                      }};
    // The cast holds because the factory above makes nothing but FakePanel. The result is
    // dereferenced unchecked, so call this after a showing.
    FakePanel& panel() { return *static_cast<FakePanel*>(controller.panel()); }
};

TEST(FirstConnectPanel, TopRightOfTheScreenBesideThePhoneOnEverySide) {
    const auto host = screenAt("HOST", 1, 0, 0, 1920, 1080);
    struct Case {
        PhoneSide side;
        windows::ScreenInfo phone;
        std::pair<double, double> at;
    };
    // 16 from the right edge, 12 under the top of the available part (which starts at 24).
    const Case cases[] = {
        {PhoneSide::right, screenAt("P", 9, 1920, 0, 800, 600), {1920 - 300 - 16, 36}},
        {PhoneSide::left, screenAt("P", 9, -800, 0, 800, 600), {1920 - 300 - 16, 36}},
        {PhoneSide::above, screenAt("P", 9, 0, -600, 800, 600), {1920 - 300 - 16, 36}},
        {PhoneSide::below, screenAt("P", 9, 200, 1080, 800, 600), {1920 - 300 - 16, 36}},
    };
    for (const auto& c : cases) {
        PanelRig rig;
        // A second computer screen away from the phone must not be chosen.
        rig.screens.list = {screenAt("FAR", 2, 5000, 0, 1280, 1024), host, c.phone};
        // The far screen is also the main display, so a wrong fallback to it would show: its
        // corner is 5000 + 1280 - 316 = 5964, not 1604.
        rig.screens.main = 2;
        rig.controller.show(c.side, false, windows::noticeScreen(rig.screens, 9));
        EXPECT_EQ(rig.panel().at, c.at) << static_cast<int>(c.side);
        EXPECT_TRUE(rig.panel().visible);
        EXPECT_EQ(rig.panel().text, phoneSideDragHint(c.side));
    }
}

TEST(FirstConnectPanel, WithoutAScreenTheMainDisplayThenThePrimaryThenItsOldPlace) {
    PanelRig rig;
    rig.screens.list = {screenAt("A", 3, 0, 0, 1000, 800), screenAt("B", 4, 1000, 0, 2000, 800)};
    rig.screens.main = 4;
    rig.controller.show(PhoneSide::right, true, std::nullopt);
    // B starts at 1000 and is 2000 wide, so its right edge is 3000 and x is 2684; A would give
    // 684.
    EXPECT_EQ(rig.panel().at, (std::pair<double, double>{3000 - 316, 36}));
    EXPECT_NE(rig.panel().text.find("小さな"), std::string::npos);
    rig.screens.main.reset();
    rig.controller.show(PhoneSide::right, true, std::nullopt);
    EXPECT_EQ(rig.panel().at, (std::pair<double, double>{1000 - 316, 36}));
    // A place that no screen here would produce, so the last showing proves that the panel was
    // left where it stood.
    rig.panel().at = {77, 88};
    rig.screens.list.clear();
    rig.controller.show(PhoneSide::right, true, std::nullopt);
    EXPECT_EQ(rig.panel().at, (std::pair<double, double>{77, 88}));
    EXPECT_TRUE(rig.panel().visible);
    // The three showings share one panel, which is why its old place survives.
    EXPECT_EQ(rig.made, 1);
}

TEST(FirstConnectPanel, HidesFiveSecondsAfterItsLastShowingOnly) {
    PanelRig rig;
    rig.screens.list = {screenAt("A", 3, 0, 0, 1000, 800)};
    rig.controller.show(PhoneSide::right, false, std::nullopt);
    rig.main->advance(3 * second);
    rig.controller.show(PhoneSide::left, false, std::nullopt);
    // The first showing's 5 s have passed; the second's have not.
    rig.main->advance(5 * second - 1);
    EXPECT_TRUE(rig.panel().visible);
    EXPECT_TRUE(rig.controller.shown());
    rig.main->advance(1);
    EXPECT_FALSE(rig.panel().visible);
    EXPECT_FALSE(rig.controller.shown());
    // Shown again later: a full 5 s again.
    rig.main->advance(10 * second);
    rig.controller.show(PhoneSide::left, false, std::nullopt);
    rig.main->advance(5 * second - 1);
    EXPECT_TRUE(rig.panel().visible);
    rig.main->advance(1);
    EXPECT_FALSE(rig.panel().visible);
}

}  // namespace
}  // namespace duvela::testing
