// An X display test whose components log to a run logger of their own, in a temporary folder,
// so that the tests can read back what was logged.
#pragma once

#include <memory>
#include <optional>

#include "DuvelaCommon/RunLogger.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"

namespace duvela::testing {

class LoggedXDisplayTest : public XDisplayTest {
  protected:
    void SetUp() override {
        XDisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto made = RunLogger::create(temp.path(), "duvela-mac", false, std::nullopt);
        ASSERT_TRUE(made);
        logger = *made;
    }

    TemporaryDirectory temp;
    std::shared_ptr<RunLogger> logger;
};

}  // namespace duvela::testing
