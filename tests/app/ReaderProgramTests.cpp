// The program as a screen reader meets it on the desktop's accessibility bus: a first run's
// welcome window, the tray's panel opened by a click on the icon with the panes it leads to, and
// the Add-iPhone window, each found by walking down from the desktop through the program as a
// reader walks, and each read part by part once, as what it is (no object without a role, no
// description in markup or said twice, no words read again by the parts they are drawn from).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/app/ProgramRun.h"
#include "tests/support/AccessibilityBus.h"
#include "tests/support/PrivateSecretService.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/XTrayHost.h"

namespace duvela {
namespace {

using namespace std::chrono_literals;
using testing::Program;

class ReaderProgramOnX : public testing::XServerTest {
  protected:
    testing::TemporaryDirectory home;
    std::optional<testing::AccessibilityBus> access;
    std::optional<testing::XTrayHost> tray;
    std::optional<Program> program;

    // What holds the X server goes before it.
    void TearDown() override {
        program.reset();
        tray.reset();
        testing::XServerTest::TearDown();
    }

    // The program's part of what a reader meets from the desktop down: no fault, and the object
    // `shows` (of `role`) among it.
    void expectReadOnce(const std::string& where, const std::string& role,
                        const std::string& shows) {
        const auto desktop = access->readDesktop();
        EXPECT_NE(testing::findRead(desktop, role, shows), nullptr) << where << "\n"
                                                                    << testing::readOut(desktop);
        EXPECT_EQ(testing::readerFaults(desktop), std::vector<std::string>{})
            << where << "\n"
            << testing::readOut(desktop);
    }
    // Found walking down from the desktop, as a reader finds it.
    auto inTree(std::string name, std::string role) {
        return [this, name, role] { return access->findInTree(name, role).has_value(); };
    }
    // Presses the control named so once it has settled, until `led`.
    template <std::invocable Led>
    bool press(const std::string& name, Led led) {
        return testing::actUntil(
            [&] {
                const auto control = access->settled(name, "push button");
                return control && access->press(*control);
            },
            led);
    }
};

TEST_P(ReaderProgramOnX, AReaderWalksTheWindowsAndTheOpenPanelDownFromTheDesktop) {
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    access.emplace();
    ASSERT_TRUE(access->ready());
    tray.emplace(server->displayName(), 1400, 0);
    ASSERT_TRUE(tray->ok());
    // A first run: the welcome shows.
    program.emplace(
        home.path(), server->displayName(),
        Program::Options{.sessionBus = std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")),
                         .environment = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"}});
    ASSERT_TRUE(tray->awaitIcon(60s)) << program->errors();

    const std::string tagline = "Mac の画面を、となりの iPhone に。";
    ASSERT_TRUE(program->await(inTree(tagline, "heading"), 60s))
        << access->dump() << program->errors();
    expectReadOnce("the welcome", "heading", tagline);

    // The panel, opened by a click on the icon, is found under the program.
    ASSERT_TRUE(
        testing::actUntil([&] { return tray->click(); }, inTree("Duvela を終了", "push button")))
        << access->dump(true) << program->errors();
    expectReadOnce("the panel", "push button", "Duvela を終了");
    ASSERT_TRUE(press("設定", inTree("詳しい設定", "push button")))
        << access->dump() << program->errors();
    expectReadOnce("the settings", "heading", "表示");

    // The Add-iPhone window, from the welcome.
    ASSERT_TRUE(press("iPhone を登録", inTree("iPhone を追加", "heading")))
        << access->dump() << program->errors();
    expectReadOnce("the Add-iPhone window", "heading", "iPhone を追加");
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, ReaderProgramOnX,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

}  // namespace
}  // namespace duvela
