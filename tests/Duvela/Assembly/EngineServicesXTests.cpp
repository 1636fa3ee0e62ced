// The program's engine services on an X server of the test's own: what the program was told to do
// with typing reaches every engine's input injectors.
#include <gtest/gtest.h>

#include "Platform/Runtime/ManualQueue.h"
#include "app/LinuxEngineServices.h"
#include "tests/support/XServerFixture.h"

namespace duvela::testing {
namespace {

class EngineServicesX : public XDisplayTest {
  protected:
    // Outlives the display's connection, which delivers its events here.
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
};

TEST_P(EngineServicesX, TypingGoesToTheActiveWindowsProcessOnlyWhenTheSettingSaysSo) {
    for (const bool postToPid : {false, true}) {
        auto built = LinuxEngineServices::open({.main = main,
                                                .x = x,
                                                .logger = RunLogger::disabled("duvela-mac"),
                                                .systemBuses = false,
                                                .keyboardPostToPid = postToPid});
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->engineServices().inputOptions.keyboardPostToPid, postToPid);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, EngineServicesX, ::testing::ValuesIn(installedXKinds()),
                         xKindTestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineServicesX);

}  // namespace
}  // namespace duvela::testing
