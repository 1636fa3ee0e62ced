/*
 * Runs LinuxUpdateFetcher against an HTTPS test server with its own certificate authority.
 * FetcherFixture joins the two: it hands the server's authority file to the fetcher and keeps the
 * limits and the cancel flag that a download uses. The tests put answers on paths of the server,
 * fetch them to a file or as text, and check the length, the progress reports, the kind of refusal
 * and whether libcurl is mapped into the process.
 */
#include "Platform/Update/UpdateFetcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/HttpsTestServer.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;

// The kernel lists each mapped library with its path. Searching for the start of the file name
// also finds versioned names such as libcurl.so.4.
bool libcurlMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libcurl.so") != std::string::npos) return true;
    return false;
}

// The order of the members matters: the server works in root, and the fetcher needs the authority
// file of the server, so each must be declared after the one it uses.
struct FetcherFixture {
    testing::TemporaryDirectory root;
    testing::HttpsTestServer server{root.path()};
    LinuxUpdateFetcher fetcher{server.caFile()};
    std::atomic<bool> cancelled = false;
    FetchLimits limits;

    FetcherFixture() {
        // Bounds a test whose server hangs: ten seconds without progress, thirty in all.
        limits.totalTimeoutS = 30;
        limits.stallTimeoutS = 10;
    }

    // Sets the size bound for this call and leaves it in the shared limits. Each call writes to a
    // new file, download-1, download-2 and so on, so no download meets the remains of an earlier
    // one.
    std::expected<std::uint64_t, FetchError> download(const std::string& path, std::uint64_t max,
                                                      std::vector<std::uint64_t>* seen = nullptr) {
        limits.maxBytes = max;
        const fs::path file = root.path() / ("download-" + std::to_string(++count));
        return fetcher.fetchFile(
            server.url(path), file, limits,
            [seen](std::uint64_t received, std::uint64_t) {
                if (seen) seen->push_back(received);
            },
            cancelled);
    }
    int count = 0;
};

TEST(LinuxUpdateFetcher, DownloadsOverHttpsFromTheTrustedAuthorityOnly) {
    FetcherFixture f;
    ASSERT_TRUE(f.server.ready());
    const std::string body(300'000, 'a');
    f.server.put("/archive", {200, body, {}, std::nullopt});
    std::vector<std::uint64_t> seen;
    // The bound equals the length of the body, so a download of exactly the permitted size must
    // pass.
    const auto length = f.download("/archive", body.size(), &seen);
    ASSERT_TRUE(length.has_value()) << length.error().description();
    EXPECT_EQ(*length, body.size());
    // Must stop the test when nothing was reported, as back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), body.size());

    // The system's authorities do not know the test's.
    LinuxUpdateFetcher untrusting;
    // Less than the body of 300,000 bytes, yet the expected error is "network" and not "too
    // large": the connection has to fail before any body is counted.
    f.limits.maxBytes = 1000;
    const auto refused = untrusting.fetchText(f.server.url("/archive"), f.limits);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FetchError::Kind::network);
    EXPECT_FALSE(untrusting.fetchText("http://127.0.0.1/feed.xml", f.limits).has_value());
}

// The program streams all day between two checks: libcurl and its libraries are in the process
// only while a download runs, also after one that failed.
TEST(LinuxUpdateFetcher, HoldsLibcurlOnlyWhileItDownloads) {
    FetcherFixture f;
    ASSERT_TRUE(f.server.ready());
    const std::string body(300'000, 'c');
    f.server.put("/archive", {200, body, {}, std::nullopt});
    f.server.put("/missing", {404, "no", {}, std::nullopt});
    // The starting point for the checks below: the test program itself must not be linked to
    // libcurl, nor may an earlier test have left it mapped.
    EXPECT_FALSE(libcurlMapped());
    bool mappedWhileDownloading = false;
    f.limits.maxBytes = body.size();
    // The progress callback runs in the middle of the transfer, which makes it the place to see
    // whether the library is mapped at that time.
    const auto length = f.fetcher.fetchFile(
        f.server.url("/archive"), f.root.path() / "download", f.limits,
        [&](std::uint64_t, std::uint64_t) { mappedWhileDownloading = libcurlMapped(); },
        f.cancelled);
    ASSERT_TRUE(length.has_value()) << length.error().description();
    EXPECT_TRUE(mappedWhileDownloading);
    EXPECT_FALSE(libcurlMapped());
    EXPECT_FALSE(f.fetcher.fetchText(f.server.url("/missing"), f.limits).has_value());
    EXPECT_FALSE(libcurlMapped());
    // Opened again for the next check.
    EXPECT_EQ(f.fetcher.fetchText(f.server.url("/archive"), f.limits), body);
    EXPECT_FALSE(libcurlMapped());
}

// What a download refuses: more than its bound, a server gone mid-way, an error status, too many
// redirects, a redirect to plain http, and a cancel.
TEST(LinuxUpdateFetcher, RefusalsTable) {
    FetcherFixture f;
    ASSERT_TRUE(f.server.ready());
    const std::string body(200'000, 'b');
    f.server.put("/big", {200, body, {}, std::nullopt});
    // The last field makes the server break off: 200,000 / 3 is 66,666 bytes of the promised
    // 200,000.
    f.server.put("/gone", {200, body, {}, body.size() / 3});
    f.server.put("/missing", {404, "no", {}, std::nullopt});
    // Each hop points to the one below it, so /hopN takes N redirects to reach the body at /hop0.
    // Three are followed, five are refused.
    for (int i = 1; i <= 5; ++i)
        f.server.put("/hop" + std::to_string(i),
                     {302, "", "/hop" + std::to_string(i - 1), std::nullopt});
    f.server.put("/hop0", {200, body, {}, std::nullopt});
    f.server.put("/plain", {302, "", "http://127.0.0.1:1/x", std::nullopt});
    struct Case {
        std::string path;
        std::uint64_t max;
        // Empty means that the download is expected to succeed.
        std::optional<FetchError::Kind> refused;
    };
    // The bound of /big is one byte short of its body, 199,999 against 200,000; the others have
    // room for the whole body, so size cannot be what refuses them.
    const std::vector<Case> cases = {
        {"/big", body.size() - 1, FetchError::Kind::tooLarge},
        {"/gone", body.size(), FetchError::Kind::network},
        {"/missing", body.size(), FetchError::Kind::httpStatus},
        {"/hop3", body.size(), std::nullopt},
        {"/hop5", body.size(), FetchError::Kind::network},
        {"/plain", body.size(), FetchError::Kind::network},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = f.download(c.path, c.max);
        if (!c.refused) {
            EXPECT_TRUE(result.has_value()) << result.error().description();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, *c.refused) << result.error().description();
    }
    // Set before the download starts, and last in the test, because the flag stays set in the
    // fixture and would cancel any download after it.
    f.cancelled = true;
    const auto cancelled = f.download("/big", body.size());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, FetchError::Kind::cancelled);
}

}  // namespace
}  // namespace duvela::platform
