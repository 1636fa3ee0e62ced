/*
 * Checks that CGVirtualDisplayProvider makes, rewrites and removes virtual displays through a
 * runtime whose classes and selectors can be altered, and that failures give their exact texts.
 * The runtime creates displays inside a ScriptedDisplaySystem, so a test drives the provider and
 * then looks the result up in the system by display ID. Removing a method or changing its encoding
 * in the runtime affects the provider's check of the classes, while flags on the system make
 * creation or applySettings: fail.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "Platform/Display/ScriptedDisplaySystem.h"
#include "Platform/Display/VirtualDisplayClasses.h"
#include "Platform/Runtime/ManualQueue.h"

namespace duvela {
namespace {

using platform::ScriptedDisplaySystem;

class ProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        system = std::make_shared<ScriptedDisplaySystem>();
        system->addHost(1, {0, 0, 1440, 900});
        runtime = platform::makeVirtualDisplayRuntime(system);
        queue = std::make_shared<platform::ManualMainQueue>();
        provider = std::make_unique<CGVirtualDisplayProvider>(runtime, queue);
    }

    // The logical size is 1068x751 at scale 2, so the backing is 2136x1502 pixels; several
    // expectations below follow from these numbers.
    static VirtualDisplayConfig config(ModeUnits units = ModeUnits::points) {
        return VirtualDisplayConfig::preset({1068, 751}, DisplayOrientation::landscape, 2, 60,
                                            units, 220);
    }

    std::shared_ptr<ScriptedDisplaySystem> system;
    std::shared_ptr<platform::ObjectRuntime> runtime;
    std::shared_ptr<platform::ManualMainQueue> queue;
    std::unique_ptr<CGVirtualDisplayProvider> provider;
};

TEST_F(ProviderTest, MakesADisplayInPointsOrPixelsWithDiagnostics) {
    for (auto units : {ModeUnits::points, ModeUnits::pixels}) {
        // The units change how the mode is requested, not what results: 1068x751 in points and
        // 2136x1502 in pixels both end as a mode 1068 wide with 2136 pixels across.
        auto made = provider->makeDisplay(config(units), {});
        ASSERT_TRUE(made) << made.error().description();
        auto& handle = **made;
        auto* display = system->find(handle.displayID());
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(display->facts.currentMode);
        EXPECT_EQ(display->facts.currentMode->width, 1068);
        EXPECT_EQ(display->facts.currentMode->pixelWidth, 2136);
        EXPECT_EQ(display->facts.serial, 3u);
        const auto& d = handle.diagnostics();
        const auto expectedW = units == ModeUnits::pixels ? 2136 : 1068;
        EXPECT_EQ(d.at("requested_mode"),
                  JSONValue::object({{"w", expectedW},
                                     {"h", units == ModeUnits::pixels ? 1502 : 751},
                                     {"refresh", 60.0}}));
        EXPECT_EQ(d.at("requested_mode_count"), JSONValue(1));
        const auto& readback = *d.at("readback").asObject();
        EXPECT_EQ(readback.at("hiDPI"), JSONValue(1));
        EXPECT_EQ(readback.at("maxPixelsWide"), JSONValue(2136));
        EXPECT_EQ(readback.at("name"), JSONValue("Duvela 1068x751"));
        ASSERT_EQ(readback.at("modes").asArray()->size(), 1u);
        EXPECT_EQ(d.at("settings_refresh_deadline"), JSONValue(0.0));
        handle.release();
        // The handle still answers displayID after release, which is what lets this lookup show
        // that the display is gone.
        EXPECT_EQ(system->find(handle.displayID()), nullptr);
    }
}

TEST_F(ProviderTest, MissingClassesSelectorsAndEncodingsGiveTheirTexts) {
    // One fault of each sort: an absent selector, a wrong encoding and an unreadable one. The
    // Display class is altered before the Mode class, yet Mode comes first in the message, so the
    // order is the provider's own.
    runtime->mutableClassNamed("CGVirtualDisplayDescriptor")->instanceMethods.erase("setVendorID:");
    // Differs from the expected encoding in the return type alone: c is a char, B a bool.
    runtime->mutableClassNamed("CGVirtualDisplay")->instanceMethods["applySettings:"].typeEncoding =
        "c24@0:8@16";
    runtime->mutableClassNamed("CGVirtualDisplayMode")
        ->instanceMethods["initWithWidth:height:refreshRate:"]
        .typeEncoding.reset();
    // The init rows test only the answer, never the encoding.
    runtime->mutableClassNamed("NSObject")->instanceMethods["init"].typeEncoding = "x";
    auto reason = provider->unavailableReason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind(), VirtualDisplayError::Kind::unavailable);
    EXPECT_EQ(reason->message(),
              "CGVirtualDisplayDescriptor に -setVendorID: が無い; "
              "CGVirtualDisplayMode -initWithWidth:height:refreshRate: の型が想定と違う（想定 "
              "@32@0:8I16I20d24、実際 取得不可）; "
              "CGVirtualDisplay -applySettings: の型が想定と違う（想定 B24@0:8@16、実際 "
              "c24@0:8@16）");
    EXPECT_EQ(provider->makeDisplay(config(), {}).error(), *reason);

    // The selector faults made above are still there, but once a class is missing the message
    // names the missing classes and leaves those faults out.
    runtime->removeClass("CGVirtualDisplay");
    runtime->removeClass("CGVirtualDisplaySettings");
    EXPECT_EQ(
        provider->unavailableReason()->message(),
        "クラス CGVirtualDisplaySettings が見つからない; クラス CGVirtualDisplay が見つからない");
    auto report = provider->verificationReport();
    EXPECT_EQ(report[0].rfind("照合結果: 利用不可: クラス CGVirtualDisplaySettings", 0), 0u);
    EXPECT_NE(std::find(report.begin(), report.end(), "== CGVirtualDisplay: 見つからない"),
              report.end());
}

TEST_F(ProviderTest, AMissingReadBackRowMattersOnlyForARefreshDeadline) {
    // serialNum is needed for reading back, not for creating: the display is made, and the
    // readback entry holds the reason it was skipped. A refresh deadline does need it, so the same
    // gap then gives an unavailable error.
    runtime->mutableClassNamed("CGVirtualDisplay")->instanceMethods.erase("serialNum");
    auto made = provider->makeDisplay(config(), {});
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->diagnostics().at("readback"),
              JSONValue::object({{"display_id", (*made)->displayID()},
                                 {"skipped", "CGVirtualDisplay に -serialNum が無い"}}));
    EXPECT_FALSE((*made)->diagnostics().contains("settings_refresh_deadline"));
    auto withDeadline = config();
    withDeadline.experimentalRefreshDeadline = 0.5;
    EXPECT_EQ(provider->makeDisplay(withDeadline, {}).error(),
              VirtualDisplayError::unavailable(
                  "実験用の設定に要るセレクタが無い: CGVirtualDisplay に -serialNum が無い"));
    EXPECT_EQ(provider->verificationReport()[1],
              "読み戻し用（作成には使わない）: CGVirtualDisplay に -serialNum が無い");
}

TEST_F(ProviderTest, CreationFailuresAndTheirTexts) {
    auto odd = config();
    // At scale 1 the pixels equal the logical size, so 1067x751 is refused. At scale 2, further
    // down, a width of 1067 becomes 2134 and passes.
    odd.logicalWidth = 1067;
    odd.scale = 1;
    EXPECT_EQ(provider->makeDisplay(odd, {}).error(),
              VirtualDisplayError::creationFailed(
                  "ピクセル寸法が奇数（1067x751、モード [\"1067x751\"]）"));
    auto oddExtra = config();
    oddExtra.scale = 1;
    oddExtra.logicalHeight = 750;
    // The main size is even; the extra mode's height of 601 causes the refusal, and the message
    // lists both modes.
    oddExtra.extraModes = {{800, 601}};
    EXPECT_EQ(provider->makeDisplay(oddExtra, {}).error().message(),
              "ピクセル寸法が奇数（1068x750、モード [\"1068x750\", \"800x601\"]）");
    auto wide = config();
    wide.logicalWidth = 1067;
    EXPECT_TRUE(provider->makeDisplay(wide, {}));

    system->applyAnswer = false;
    EXPECT_EQ(provider->makeDisplay(config(), {}).error(),
              VirtualDisplayError::applySettingsFailed(
                  "applySettings: が NO を返した（mode 1068x751@60.0）"));
    // applyAnswer is still false, so this also shows that a failed creation is reported before any
    // refusal of the settings.
    system->createFails = true;
    EXPECT_EQ(provider->makeDisplay(config(), {}).error(),
              VirtualDisplayError::creationFailed("initWithDescriptor: が nil を返した"));
}

TEST_F(ProviderTest, ReplaceChecksItsArgumentsInOrder) {
    auto made = provider->makeDisplay(config(), {});
    ASSERT_TRUE(made);
    auto& handle = **made;
    auto ok = handle.replace({{890, 626}}, 240.0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at("apply_settings_ok"), JSONValue(true));
    EXPECT_EQ(ok->at("requested"), JSONValue::array({"890x626"}));
    EXPECT_EQ(ok->at("requested_refresh"), JSONValue(240.0));
    EXPECT_EQ(system->find(handle.displayID())->facts.currentMode->pixelWidth, 1780);
    EXPECT_TRUE(handle.replace({{890, 626}}, std::nullopt));
    // 240 passed above, so the upper end is included, while 0 and below are out. Leaving the rate
    // out is accepted too.
    for (double bad : {240.5, 0.0, -1.0})
        EXPECT_EQ(handle.replace({{890, 626}}, bad).error().kind(),
                  VirtualDisplayError::Kind::applySettingsFailed);
    EXPECT_EQ(handle.replace({{890, 626}}, 240.5).error().message(),
              "書き換えの回数が範囲の外（240.5）");
    // Both arguments are bad, and the empty list is reported first. After release, the same call
    // reports the removal instead.
    EXPECT_EQ(handle.replace({}, -1.0).error().message(), "モードが空");
    system->applyAnswer = false;
    auto refused = handle.replace({{890, 626}}, 60.0);
    // A refusal by applySettings: is a result here, not an error, unlike in makeDisplay, which
    // returns applySettingsFailed for it.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at("apply_settings_ok"), JSONValue(false));
    const auto id = handle.displayID();
    handle.release();
    // The second call does nothing: removed holds the ID once.
    handle.release();
    EXPECT_EQ(system->removed, std::vector<platform::DisplayID>{id});
    EXPECT_EQ(handle.replace({}, -1.0).error(), VirtualDisplayError::unavailable("削除済み"));
    EXPECT_EQ(handle.displayID(), id);
}

TEST_F(ProviderTest, TheTerminationHandlerRunsOnTheTerminationQueue) {
    int fired = 0;
    auto made = provider->makeDisplay(config(), [&] { ++fired; });
    ASSERT_TRUE(made);
    system->find((*made)->displayID())->terminated();
    EXPECT_EQ(fired, 0);
    queue->runUntilIdle();
    EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace duvela
