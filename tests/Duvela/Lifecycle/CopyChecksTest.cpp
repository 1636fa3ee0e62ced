// The copy's build facts, the misplaced-copy and signer checks, and the run log's first line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::testing {
namespace {

TEST(CopyChecks, BuildNumbers) {
    struct Case {
        std::optional<std::string> file;
        std::int64_t build;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {R"({"version": "1.4", "build": "812"})", 812, "1.4"},
        {R"({"version": "1.4", "build": "+7"})", 7, "1.4"},
        {R"({"version": "1.4", "build": "1.0"})", 0, "1.4"},
        {R"({"version": 3, "build": 42})", 0, std::nullopt},
        {R"({"build": "99999999999999999999"})", 0, std::nullopt},
        {"not json", 0, std::nullopt},
        {std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        TemporaryDirectory folder;
        if (c.file) std::ofstream(folder.path() / CopyChecks::buildInfoName) << *c.file;
        EXPECT_EQ(CopyChecks::bundleBuild(folder.path()), c.build) << c.file.value_or("none");
        EXPECT_EQ(CopyChecks::buildInfo(folder.path()).version, c.version)
            << c.file.value_or("none");
    }
}

TEST(CopyChecks, CopiesOnWritableDisksAndUnsignedCopies) {
    TemporaryDirectory folder;
    EXPECT_FALSE(CopyChecks::isMisplacedCopy(folder.path()));
    // /proc/sys is mounted read-only inside most containers; where it is, it counts as misplaced.
    if (access("/proc/sys", W_OK) != 0 && errno == EROFS) {
        EXPECT_TRUE(CopyChecks::isMisplacedCopy("/proc/sys"));
    }
    // An unsigned build has no signer; a folder without a manifest is never the same signer.
    EXPECT_FALSE(CopyChecks::hasSameSigner(folder.path()));
    EXPECT_EQ(CopyChecks::clearQuarantine(folder.path()), 0);
}

TEST(CopyChecks, TheRunLogStartsWithWhatRuns) {
    TemporaryDirectory folder;
    CopyChecks::BuildInfo info;
    info.build = "42";
    auto logger = CopyChecks::makeRunLogger(folder.path() / "log",
                                            {"/opt/duvela/duvela", "--no-welcome", "/home/a/x"},
                                            "/home/a", info, {{"cpu", "test"}});
    ASSERT_NE(logger, nullptr);
    const auto lines = logLines(*logger);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "run_start");
    EXPECT_EQ(lines[0]["command"], "duvela-mac");
    EXPECT_EQ(lines[0]["version"], "- (42)");
    EXPECT_EQ(lines[0]["pid"], getpid());
    EXPECT_EQ(lines[0]["argv"].back(), "~/x");
    EXPECT_EQ(lines[0]["env"]["cpu"], "test");

    // A folder that cannot be made: no log, and no failure.
    std::ofstream(folder.path() / "file") << "x";
    EXPECT_EQ(CopyChecks::makeRunLogger(folder.path() / "file" / "log", {}, "/home/a", info),
              nullptr);
}

}  // namespace
}  // namespace duvela::testing
