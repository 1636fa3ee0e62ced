// Runs a virtual display's create or destroy to its completion, pumping the main queue that the
// session waits on (manual or headless) for at most ten seconds of that queue's time.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "DuvelaMacCore/Display/VirtualDisplaySession.h"

namespace duvela::testing {

template <typename Main>
std::expected<VirtualDisplaySession::Created, VirtualDisplayError> createDisplay(
    VirtualDisplaySession& session, Main& main, double appearTimeoutSeconds = 5.0) {
    std::optional<std::expected<VirtualDisplaySession::Created, VirtualDisplayError>> result;
    session.create(appearTimeoutSeconds, [&](auto created) { result = std::move(created); });
    main.pumpUntil([&] { return result.has_value(); }, 10'000'000'000);
    EXPECT_TRUE(result) << "the create never completed";
    return result.value_or(std::unexpected(VirtualDisplayError::unavailable("no completion")));
}

template <typename Main>
std::optional<double> destroyDisplay(VirtualDisplaySession& session, Main& main,
                                     double goneTimeoutSeconds = 10.0) {
    bool finished = false;
    std::optional<double> gone;
    session.destroy(goneTimeoutSeconds, [&](std::optional<double> seconds) {
        finished = true;
        gone = seconds;
    });
    main.pumpUntil([&] { return finished; }, 20'000'000'000);
    EXPECT_TRUE(finished) << "the destroy never completed";
    return gone;
}

}  // namespace duvela::testing
