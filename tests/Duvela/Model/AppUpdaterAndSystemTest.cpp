/*
 * Checks which writes to the updater's state notify its observer and reach its switch callback,
 * and how the Linux login-item status follows a file in the autostart folder.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "Duvela/Model/AppUpdater.h"
#include "Duvela/Model/ModelSystem.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

TEST(AppUpdater, EqualStoresAreSilentCallbackStoresAlwaysNotify) {
    AppUpdater updater;
    int notified = 0;
    std::vector<bool> pushed;
    updater.onChange = [&] { ++notified; };
    updater.applyAutomaticallyChecks = [&](bool on) { pushed.push_back(on); };

    updater.set(&AppUpdater::State::pendingVersion, std::optional<std::string>("0.3"));
    updater.set(&AppUpdater::State::pendingVersion, std::optional<std::string>("0.3"));
    // This equals the value already held, so like the repeated version it stays silent.
    updater.set(&AppUpdater::State::recheck, UpdateRecheck{});
    EXPECT_EQ(notified, 1);
    // Storing a callback notifies even when null replaces null, so two stores take the count from
    // 1 to 3.
    updater.setPostponedInstall(nullptr);
    updater.setPostponedInstall(nullptr);
    EXPECT_EQ(notified, 3);
    // Every store of the switch reaches the updater, changed or not.
    updater.set(&AppUpdater::State::automaticallyChecks, false);
    updater.set(&AppUpdater::State::automaticallyChecks, true);
    EXPECT_EQ(pushed, (std::vector<bool>{false, true}));
    // The first switch store equals the starting value and is only pushed; the second changes it,
    // so 3 becomes 4.
    EXPECT_EQ(notified, 4);
}

TEST(ModelSystem, LoginItemIsTheAutostartEntry) {
    testing::TemporaryDirectory config;
    // Set before the status is read, so that the user's own autostart entry cannot decide the
    // result.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
    const auto system = ModelSystem::linuxDefaults();
    EXPECT_EQ(system.loginItemStatus(), LoginItemStatus::notRegistered);
    std::filesystem::create_directories(config.path() / "autostart");
    std::ofstream(config.path() / "autostart" / "duvela.desktop") << "[Desktop Entry]\n";
    EXPECT_EQ(system.loginItemStatus(), LoginItemStatus::enabled);
    const auto name = system.computerName();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace duvela
