/*
 * Takes a logged run from its rotated files to the finished report zip and checks both what gets
 * in and what must stay out. The fixture makes random secrets, puts three of them on a command
 * line, and logs that line and 120 rounds of connection events in small parts. One test then picks
 * parts by age and size and compares the zip's entries. The other scans the zip's text for the
 * secrets, after showing that the same scan finds them in the unmasked command line.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/LogText.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaCommon/SupportReport.h"
#include "DuvelaMacCore/Checks/ReportCipherSummary.h"
#include "DuvelaMacCore/Checks/ReportLogDigest.h"
#include "DuvelaMacCore/Checks/ReportSendSummary.h"
#include "DuvelaProtocol/Base64.h"
#include "DuvelaProtocol/PairingInfo.h"
#include "DuvelaProtocol/PairingTicket.h"
#include "DuvelaProtocol/PairingURL.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/SecretScan.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;

// getrandom may deliver fewer bytes than asked for, or -1 when interrupted. Only a positive result
// moves the fill position, so the loop asks again for just the part still open.
Bytes randomBytes(std::size_t n) {
    Bytes bytes(n);
    std::size_t filled = 0;
    while (filled < n) {
        const ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty: it would match at each position
// and the loop would not end.
std::string replacedAll(std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The summary as the report flow completes it: every placeholder replaced by its digest sentence.
std::string completedSummary(const std::vector<fs::path>& logs) {
    std::string summary = "レート: " + std::string(ReportLogDigest::ratePlaceholder) +
                          "\n照合番号:\n" + std::string(ReportLogDigest::marksPlaceholder) +
                          "\n暗号: " + std::string(ReportCipherSummary::placeholder) +
                          "\n送信: " + std::string(ReportSendSummary::placeholder) + "\n";
    // One digest serves both the rate and the marks sentence. The rate is given no current value,
    // so its text carries the connection's maximum without a figure for now.
    const auto digest = ReportLogDigest::digest(logs);
    summary =
        replacedAll(summary, ReportSendSummary::placeholder, ReportSendSummary::summary(logs));
    summary = replacedAll(summary, ReportLogDigest::ratePlaceholder,
                          ReportLogDigest::rateText(digest, std::nullopt));
    summary =
        replacedAll(summary, ReportLogDigest::marksPlaceholder, ReportLogDigest::marksText(digest));
    return replacedAll(summary, ReportCipherSummary::placeholder,
                       ReportCipherSummary::summary(logs));
}

// A run that holds every kind of secret the host keeps, logged the way the host logs: the command
// line through the log text rules, peer names clipped, and the usual events of a connection.
class ReportFromRunLogs : public ::testing::Test {
  protected:
    // Must be declared before logs, whose initializer reads its path; members are initialized in
    // declaration order.
    testing::TemporaryDirectory temp;
    fs::path logs = temp.path() / "logs";
    // SetUp and the secret test address these by position: 0 is the pairing key, 1 the link secret
    // and 2 the pairing token. Those three go on the command line, so reordering the list breaks
    // both.
    std::vector<testing::SecretSample> secrets{
        {"pairing key", randomBytes(32)},   {"link secret", randomBytes(32)},
        {"pairing token", randomBytes(32)}, {"proof", randomBytes(32)},
        {"cookie secret", randomBytes(32)},
    };
    std::vector<std::string> commandLine;

    void SetUp() override {
        PairingInfo info;
        info.macID = "7D1C8F6A-2B3C-4D5E-8F90-1A2B3C4D5E6F";
        info.name = "Mac";
        info.key = secrets[0].bytes;
        info.hosts = {"192.168.1.10"};
        info.port = 47123;
        info.deviceID = "0E0C4B7A-1111-4222-8333-944455566677";
        info.deviceSecret = secrets[1].bytes;
        const PairingTicket ticket(info.macID, "Mac", secrets[2].bytes, {"192.168.1.10"}, 47130);
        const std::string home = (temp.path() / "home").string();
        // The pairing data appears in three shapes: as an argument of its own, joined to its
        // option with an equals sign, and as a bare link whose scheme starts with a capital. The
        // log rules have to mask each of them.
        commandLine = {home + "/bin/duvela",
                       "--pair-url",
                       info.url(),
                       "--pair-url=" + ticket.url(),
                       "Duvela://pair?v=1&k=" + pairing_url::keyText(secrets[1].bytes),
                       "--log-dir",
                       home + "/logs"};

        // Parts of 4000 bytes make the run rotate many times, and the limit of 100 files leaves
        // room for the early parts, among them the one with the launch line.
        RunLogger::Rotation rotation;
        rotation.maxBytesPerFile = 4000;
        rotation.keepFiles = 100;
        auto logger = RunLogger::create(logs, "duvela-mac", false, rotation);
        // A fatal failure in SetUp keeps the test body from running, so the tests may rely on the
        // logs being there.
        ASSERT_TRUE(logger) << logger.error().description();
        auto& log = **logger;
        JSONValue::Array arguments;
        for (auto& argument : LogText::arguments(commandLine, home))
            arguments.emplace_back(argument);
        log.log("app_launch", {{"arguments", JSONValue(std::move(arguments))}, {"pid", 4242}});
        for (int i = 0; i < 120; ++i) {
            // Preparation is logged at rounds 0, 40 and 80. The digest counts from the last one,
            // and the frame figure 50 + i % 11 reaches 60 after it, for example at round 87, since
            // 87 % 11 is 10. That is the 60 the zip test expects in the summary.
            log.log("engine_phase", {{"phase", i % 40 == 0 ? "preparing" : "streaming"}});
            // Each third round logs a null cipher, so the cipher summary meets both a named suite
            // and connections without one.
            log.log("control_accepted",
                    {{"remote", "192.168.1.20:5" + std::to_string(1000 + i)},
                     {"cipher", i % 3 ? JSONValue("0x00A8") : JSONValue(nullptr)}});
            log.log("receiver_hello",
                    {{"name", LogText::clip("Keiko の iPhone " + std::to_string(i), 32)},
                     {"device", *info.deviceID}});
            log.log("output_fps", {{"fps", 50 + i % 11}});
            log.log("network_rate", {{"scale", 0.5 + 0.01 * (i % 40)}});
            log.log("send_second", {{"streams", 1 + i % 2}});
            log.log("keyframe_sent", {{"send_ms", 1.5 + i % 4}, {"queue_wait_ms", 0.25}});
            log.log("keyframe_processed", {{"processed_ms", 3.0 + i % 5}});
            // Rounds 0, 25, 50, 75 and 100 leave a problem mark, with the codes K7Q0 and K7Q5 in
            // turn.
            if (i % 25 == 0)
                log.log(ReportLogDigest::problemMarkEvent,
                        {{"code", "K7Q" + std::to_string(i % 10)}});
        }
        // Closed here so that the tests read finished files.
        log.close();
    }

    // The run's files, oldest part first, with modification times one second apart in that order.
    std::vector<SupportReport::Candidate> orderedCandidates() {
        auto candidates = SupportReport::logCandidates(logs, "duvela-mac-");
        // The first file is the run id + ".jsonl"; its parts add "-<number>".
        std::string runID;
        // The other parts only add a suffix to the run id, so the shortest stem is the id itself.
        for (const auto& c : candidates) {
            const std::string stem = c.url.stem().string();
            if (runID.empty() || stem.size() < runID.size()) runID = stem;
        }
        const auto part = [&](const SupportReport::Candidate& c) {
            const std::string stem = c.url.stem().string();
            return stem == runID ? 1 : std::stoi(stem.substr(runID.size() + 1));
        };
        // Parts are compared as numbers, because by name a part ending in -10 would come before
        // one ending in -2.
        std::sort(candidates.begin(), candidates.end(),
                  [&](const auto& a, const auto& b) { return part(a) < part(b); });
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const timespec times[2] = {{1'700'000'000 + static_cast<time_t>(i), 0},
                                       {1'700'000'000 + static_cast<time_t>(i), 0}};
            ::utimensat(AT_FDCWD, candidates[i].url.c_str(), times, 0);
        }
        // The candidates are collected again because the ones sorted above still carry the
        // modification times from before the change.
        return SupportReport::logCandidates(logs, "duvela-mac-");
    }
};

TEST_F(ReportFromRunLogs, PicksTheNewestPartsAndZipsThemUnderTheReportFolder) {
    const auto candidates = orderedCandidates();
    ASSERT_GE(candidates.size(), 8u) << "the run should have rotated into several parts";
    std::vector<SupportReport::Candidate> byAge = candidates;
    std::sort(byAge.begin(), byAge.end(),
              [](const auto& a, const auto& b) { return a.modified > b.modified; });

    // The byte budget is far larger than these small parts, so the count of five is the limit that
    // decides here.
    const auto five = SupportReport::pick(candidates, 5, 40'000'000);
    ASSERT_EQ(five.size(), 5u);
    for (std::size_t i = 0; i < five.size(); ++i) EXPECT_EQ(five[i].url, byAge[i].url);
    // A budget that the two newest fill leaves out the rest, whatever their count allows.
    const auto two = SupportReport::pick(candidates, 5, byAge[0].bytes + byAge[1].bytes);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].url, byAge[1].url);

    std::vector<fs::path> urls;
    for (const auto& c : five) urls.push_back(c.url);
    const std::string name = "Duvela-Mac-report-20260101-1200";
    const auto built =
        SupportReport::build(logs / "Reports", name, {{"logs", urls}}, completedSummary(urls));
    ASSERT_TRUE(built) << SupportReport::description(built.error());
    EXPECT_EQ(built->entries.size(), 5u);

    const auto listing = testing::commandOutput({"unzip", "-l", built->zip.string()});
    ASSERT_TRUE(listing);
    std::vector<std::string> expected{name + "/", name + "/logs/", name + "/summary.txt"};
    for (const auto& url : urls) expected.push_back(name + "/logs/" + url.filename().string());
    std::sort(expected.begin(), expected.end());
    auto names = testing::zipEntryNames(built->zip.string());
    std::sort(names.begin(), names.end());
    // The whole sorted list is compared, so an extra entry fails the test just as a missing one
    // does. The unzip listing then confirms the names through a separate reader.
    EXPECT_EQ(names, expected);
    for (const auto& entry : expected) EXPECT_NE(listing->find(entry), std::string::npos) << entry;

    // The digests read the same rotated files: figures since the last preparation in them.
    EXPECT_NE(built->summary.find("iPhone へ送る上限 毎秒 この接続の最大 60 枚"), std::string::npos)
        << built->summary;
    EXPECT_NE(built->summary.find("制御 0x00A8 "), std::string::npos) << built->summary;
    // No object replacement character may remain, since one would mean that a placeholder reached
    // the reader unfilled.
    EXPECT_EQ(built->summary.find("\uFFFC"), std::string::npos) << built->summary;
}

TEST_F(ReportFromRunLogs, NoSecretOfTheRunLeavesInTheReport) {
    // The scan finds what the command line held before the log rules masked it (the proof and the
    // cookie secret only ever live in memory).
    std::string raw;
    for (const auto& argument : commandLine) raw += argument + "\n";
    const auto unmasked = testing::findSecrets(raw, secrets);
    // Only the first three secrets were on the command line. If the scan missed them here, an
    // empty result on the report would prove nothing.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::any_of(unmasked.begin(), unmasked.end(), [&](const std::string& found) {
            return found.starts_with(secrets[i].label + " as ");
        })) << secrets[i].label;
    }

    // Takes the whole run rather than the newest parts, so the launch line with its masked
    // arguments is included.
    std::vector<fs::path> all;
    for (const auto& c : SupportReport::logCandidates(logs, "duvela-mac-")) all.push_back(c.url);
    const auto built = SupportReport::build(logs / "Reports", "Duvela-Mac-report-20260101-1201",
                                            {{"logs", all}}, completedSummary(all));
    ASSERT_TRUE(built) << SupportReport::description(built.error());
    const std::string text = testing::zipText(built->zip.string());
    // Shows that the log text was really extracted; the scan below would also pass on an empty
    // string.
    ASSERT_NE(text.find("\"app_launch\""), std::string::npos);
    EXPECT_EQ(testing::findSecrets(text, secrets), std::vector<std::string>{});
    // Beyond the secrets, the pairing link itself must be gone: the bare link on the command line
    // contains this text.
    EXPECT_EQ(text.find("pair?"), std::string::npos);
}

}  // namespace
}  // namespace duvela
