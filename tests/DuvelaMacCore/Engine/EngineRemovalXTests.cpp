// The engine under an embedded X server, all real but the phone, when another X client removes its
// virtual display while a phone watches it: the engine drops the phone, telling it why, tears the
// chain down and fails with the notice the menu panel recognises. Real time: each wait is bounded
// and waits for a state.
#include <gtest/gtest.h>

#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaProtocol/DisconnectMessage.h"
#include "tests/DuvelaMacCore/Engine/EngineXRig.h"
#include "tests/DuvelaMacCore/Transport/PatternPainter.h"
#include "tests/support/LogLines.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/phone/PhoneSimulator.h"

// Last: its macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace duvela {
namespace {
namespace engine_removal_x_tests {

using namespace std::chrono_literals;
using testing::eventually;
using testing::PhoneSimulator;

class EngineRemovalX : public testing::EngineXRig {
  protected:
    // The engine streaming to a phone that has received frames of the virtual display.
    void startStreaming() {
        startEngine();
        if (HasFatalFailure()) return;
        simulator = connectPhone(phone);
        ASSERT_TRUE(simulator->observed().videoState == platform::ConnectionState::ready);
        ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
        displayID = onMain([&] { return engine->virtualDisplayID(); }).value_or(0);
        ASSERT_NE(displayID, 0u);
        const auto pixels = onMain([&] { return x->facts(displayID); })->pixelBounds;
        testing::PatternPainter painter(server->displayName(), static_cast<int>(pixels.x),
                                        static_cast<int>(pixels.y), static_cast<int>(pixels.width),
                                        static_cast<int>(pixels.height), 30);
        ASSERT_TRUE(simulator->waitUntil([](const auto& o) { return !o.frames.empty(); }, 60s));
    }

    std::shared_ptr<PhoneSimulator> simulator;
    platform::DisplayID displayID = 0;
};

TEST_P(EngineRemovalX, TheVirtualDisplayRemovedByAnotherClientEndsTheSessionWithTheNotice) {
    ASSERT_NO_FATAL_FAILURE(startStreaming());
    ASSERT_TRUE(virtualDisplayListed());

    // Another program destroys the window the display is tied to.
    ::Display* other = XOpenDisplay(server->displayName().c_str());
    ASSERT_NE(other, nullptr);
    XDestroyWindow(other, static_cast<Window>(displayID));
    XSync(other, False);
    XCloseDisplay(other);

    ASSERT_TRUE(eventually([&] { return phaseKind() == PhaseKind::failed; }));
    const auto failure = onMain([&] -> std::optional<EngineFailure> {
        if (const auto* f = engine->phase().failure()) return *f;
        return std::nullopt;
    });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(ExternalDisplayFlapDetector::isRemovalNotice(failure->kind, failure->detail))
        << failure->detail;
    const auto removed = testing::logLines(*logger, "engine_display_removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["display"], displayID);
    ASSERT_TRUE(
        eventually([&] { return testing::logLines(*logger, "engine_chain_removed").size() == 1; }));
    EXPECT_EQ(testing::logLines(*logger, "engine_chain_removed")[0]["reason"], "display_removed");
    EXPECT_FALSE(onMain([&] { return engine->virtualDisplayID(); }));

    // The phone is told why and let go.
    EXPECT_TRUE(simulator->waitUntil([](const PhoneSimulator::Observed& o) {
        if (!o.controlEnded) return false;
        for (const auto& m : o.messages)
            if (auto* d = m.payloadIf<DisconnectMessage>();
                d && d->reason == DisconnectMessage::prepareFailed)
                return true;
        return false;
    }));
    // Nothing of the display stays on the server.
    EXPECT_FALSE(virtualDisplayListed());
    EXPECT_EQ(onMain([&] { return x->onlineDisplays(); })
                  .value_or(std::vector<platform::DisplayID>{})
                  .size(),
              1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, EngineRemovalX, ::testing::ValuesIn(testing::installedXKinds()),
                         testing::xKindTestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineRemovalX);

}  // namespace engine_removal_x_tests
}  // namespace
}  // namespace duvela
