/*
 * Checks how a display gets a serial number that no online display of the same vendor and model
 * uses, and how creation is retried under new serials. nextSerial is tested alone on sets of
 * identities. createDisplay is tested with a QueuedProvider, which plays back prepared answers,
 * and a scripted system whose online displays supply the conflicts. The provider does not add its
 * displays to that system, so a conflict comes from addOnline and not from an earlier creation.
 */
#include <gtest/gtest.h>

#include <deque>

#include "DuvelaMacCore/Display/DisplayIdentityPlanner.h"
#include "Platform/Display/ScriptedDisplaySystem.h"

namespace duvela {
namespace {

using DisplayIdentityPlanner::nextSerial;

TEST(DisplayIdentityPlanner, NextSerialSkipsTriedAndOnlineIdentities) {
    std::set<DisplayIdentity> online{{31354, 259, 3}, {31354, 259, 5}, {1, 259, 4}};
    // 3 is online. 4 is online under another vendor, so it is free here. With 4 already tried, the
    // next call has to pass 5, which is online, and reaches 6.
    EXPECT_EQ(nextSerial(31354, 259, 3, online, {}, 16), 4u);
    EXPECT_EQ(nextSerial(31354, 259, 3, online, {4}, 16), 6u);
    EXPECT_EQ(nextSerial(31354, 259, 3, {}, {3}, 16), 4u);
    std::set<DisplayIdentity> full;
    // 3 to 19 is the start plus the 16 steps allowed, so the search ends without a result.
    for (std::uint32_t s = 3; s <= 19; ++s) full.insert({31354, 259, s});
    EXPECT_FALSE(nextSerial(31354, 259, 3, full, {}, 16));
    // At the largest 32-bit value the search does not wrap round to 0: that value is returned if
    // free, and otherwise there is no answer.
    EXPECT_EQ(nextSerial(31354, 259, 4294967295u, {}, {}, 16), 4294967295u);
    EXPECT_FALSE(nextSerial(31354, 259, 4294967295u, {{31354, 259, 4294967295u}}, {}, 16));
}

// A provider whose answers the test queues; it records the serials it was asked for.
class QueuedProvider final : public VirtualDisplayProvider {
  public:
    // An error here is returned to the caller; a nullopt entry, or an empty queue, means success.
    std::deque<std::optional<VirtualDisplayError>> answers;
    std::vector<std::uint32_t> serials;

    std::string name() const override { return "queued"; }
    std::optional<VirtualDisplayError> unavailableReason() const override { return {}; }
    std::vector<std::string> verificationReport() const override { return {}; }
    std::expected<std::unique_ptr<VirtualDisplayHandle>, VirtualDisplayError> makeDisplay(
        const VirtualDisplayConfig& config, std::function<void()>) override {
        // Recorded before the answer is looked at, so failed attempts count too.
        serials.push_back(config.serialNumber);
        auto answer = answers.empty() ? std::nullopt : answers.front();
        if (!answers.empty()) answers.pop_front();
        if (answer) return std::unexpected(*answer);
        return std::unique_ptr<VirtualDisplayHandle>(new Handle);
    }

  private:
    struct Handle final : VirtualDisplayHandle {
        LogFields fields;
        std::uint32_t displayID() const override { return 9; }
        const LogFields& diagnostics() const override { return fields; }
        void release() override {}
        std::expected<LogFields, VirtualDisplayError> replace(const std::vector<LogicalSize>&,
                                                              std::optional<double>) override {
            return LogFields{};
        }
    };
};

class IdentityPlanning : public ::testing::Test {
  protected:
    VirtualDisplayConfig config = VirtualDisplayConfig::preset(
        {1068, 751}, DisplayOrientation::landscape, 2, 60, ModeUnits::points, 220);
    platform::ScriptedDisplaySystem system;
    QueuedProvider provider;

    void addOnline(std::uint32_t serial) {
        system.addHost(static_cast<platform::DisplayID>(100 + serial), {0, 0, 10, 10});
        // back() is the display just added. Vendor and model must match those of the preset
        // config, or the serial would not conflict.
        auto& f = system.displays.back().facts;
        f.vendor = 31354;
        f.model = 259;
        f.serial = serial;
    }
    auto create(bool precheck = true, int attempts = 3) {
        return DisplayIdentityPlanner::createDisplay(config, precheck, attempts, {}, provider,
                                                     system);
    }
};

TEST_F(IdentityPlanning, KeepsTheRequestedSerialOrMovesPastAConflict) {
    auto made = create();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->attempts, (JSONValue::Array{JSONValue::object(
                                  {{"serial", 3}, {"reason", "requested"}, {"result", "ok"}})}));
    addOnline(3);
    made = create();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->config.serialNumber, 4u);
    EXPECT_EQ(made->attempts[0].asObject()->at("reason"), JSONValue("online_conflict"));
    // Without the precheck the requested serial is used anyway.
    made = create(false);
    EXPECT_EQ(made->config.serialNumber, 3u);
}

TEST_F(IdentityPlanning, RetriesUnderNewSerialsAndStopsOnUnavailable) {
    auto failed = VirtualDisplayError::creationFailed("a");
    // The first attempt fails under serial 3 and the second succeeds under 4.
    provider.answers = {failed, std::nullopt};
    auto made = create();
    ASSERT_TRUE(made);
    EXPECT_EQ(provider.serials, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(made->attempts[0].asObject()->at("result"), JSONValue(failed.description()));
    EXPECT_EQ(made->attempts[1].asObject()->at("reason"), JSONValue("retry_after_failure"));

    provider.serials.clear();
    // With three attempts used up the last error is returned, which is why the third differs from
    // the others.
    provider.answers = {failed, failed, VirtualDisplayError::applySettingsFailed("third")};
    EXPECT_EQ(create().error(), VirtualDisplayError::applySettingsFailed("third"));
    EXPECT_EQ(provider.serials.size(), 3u);

    provider.serials.clear();
    // Unavailable ends the loop after one call, although two attempts are left.
    provider.answers = {VirtualDisplayError::unavailable("x")};
    EXPECT_EQ(create().error(), VirtualDisplayError::unavailable("x"));
    EXPECT_EQ(provider.serials.size(), 1u);

    provider.serials.clear();
    provider.answers = {failed};
    // An attempt count of 0 still makes one attempt.
    EXPECT_EQ(create(true, 0).error(), failed);
    EXPECT_EQ(provider.serials.size(), 1u);
}

TEST_F(IdentityPlanning, NoFreeSerialFailsWithoutCallingTheProvider) {
    // Takes the serials from the preset's 3 up to 19, so the precheck finds none free and the
    // provider is not reached.
    for (std::uint32_t s = 3; s <= 19; ++s) addOnline(s);
    EXPECT_EQ(create().error(), VirtualDisplayError::creationFailed("作成を試していない"));
    EXPECT_TRUE(provider.serials.empty());
}

}  // namespace
}  // namespace duvela
