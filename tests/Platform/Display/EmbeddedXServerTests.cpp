// Starting an X server of our own can be given up half-way, as a program that is told to stop
// during its start-up does: the server it spawned is ended and waited for.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include "Platform/Display/EmbeddedXServer.h"
#include "tests/support/XServerFixture.h"

namespace duvela::platform {
namespace {

TEST(EmbeddedXServer, ACancelledStartLeavesNoServerBehind) {
    for (const auto kind : duvela::testing::installedXKinds()) {
        SCOPED_TRACE(EmbeddedXServer::kindName(kind));
        int asked = 0;
        // Cancelled once the server runs and the start waits for it.
        auto started =
            EmbeddedXServer::start({.kind = kind, .cancelled = [&] { return ++asked > 1; }});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "the start was cancelled");
        EXPECT_GT(asked, 1);
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

}  // namespace
}  // namespace duvela::platform
