/*
 * Tests the support actions in two groups: functions that derive connection facts and a release
 * notes address from plain values, and the flow that finds a mounted installer image and ejects
 * it. The flow runs over a fake reader and ejector, with a main queue and a work queue on one
 * clock. A test starts a step, runs the main queue until it is idle, and reads the result from the
 * candidate and error text that the fixture holds for the flow.
 */
#include "Duvela/Support/SupportActions.h"

#include <gtest/gtest.h>

#include "Platform/Opener/RecordingOpener.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

struct FakeReader final : platform::VolumeReader {
    std::vector<platform::MountedVolume> mounted;
    // Handed out as a present list even when empty, so an untouched FakeReader says that no image
    // is mounted, not that the lookup failed.
    std::vector<platform::DiskImageMount> images;
    std::vector<platform::MountedVolume> volumes() override { return mounted; }
    std::optional<std::vector<platform::DiskImageMount>> diskImages() override { return images; }
};

struct FakeEjector final : platform::VolumeEjector {
    // Empty stands for a successful ejection, a number for the error code to report. The mount
    // point is recorded either way, so a test can tell a failed attempt from none.
    std::optional<int> answer;
    std::vector<std::string> ejected;
    std::optional<int> eject(const std::string& mountPoint) override {
        ejected.push_back(mountPoint);
        return answer;
    }
};

TEST(SupportActions, ConnectionFactsCountAddressesAndHideThePortWhenNotAccepting) {
    ModelState state;
    state.accepting = false;
    // Both ports are set while accepting is false, so their absence from the facts can come only
    // from that flag.
    state.tcpPort = 50000;
    state.udpPort = 50000;
    // One address each of three kinds and none for tethering, so the counts are 1, 1, 0 and 1, and
    // an address put under the wrong kind would shift two of them.
    state.addresses = {{"wlan0", "192.168.1.2", 0, LocalAddress::Kind::wifi},
                       {"eth0", "10.0.0.2", 0, LocalAddress::Kind::wired},
                       {"tun0", "10.8.0.2", 0, LocalAddress::Kind::other}};
    auto facts = connectionFacts(state, {});
    EXPECT_FALSE(facts.tcpPort);
    EXPECT_EQ(facts.wifiAddresses, 1);
    EXPECT_EQ(facts.wiredAddresses, 1);
    EXPECT_EQ(facts.tetheringAddresses, 0);
    EXPECT_EQ(facts.otherAddresses, 1);
    EXPECT_FALSE(facts.udpPort);
    EXPECT_FALSE(facts.hasPairedDevices);
    state.accepting = true;
    // Made to differ from the TCP port, so that facts with the two ports swapped would fail.
    state.udpPort = 50001;
    EXPECT_EQ(connectionFacts(state, {}).tcpPort, std::optional<std::uint16_t>(50000));
    EXPECT_EQ(connectionFacts(state, {}).udpPort, std::optional<std::uint16_t>(50001));
}

TEST(SupportActions, ReleaseNotesAddressIsTheSiteAndAnEncodedVersion) {
    EXPECT_EQ(releaseNotesURL("https://duvela.example/", "1.2.3"),
              std::optional<std::string>("https://duvela.example/release-notes/#v1.2.3"));
    // The space becomes %20, the slashes %2F and the question mark %3F, while dots stay. The
    // version therefore remains one piece after "#v" and cannot change the path or add a query.
    EXPECT_EQ(
        releaseNotesURL("https://duvela.example/", "1 2/../?x"),
        std::optional<std::string>("https://duvela.example/release-notes/#v1%202%2F..%2F%3Fx"));
    // A base with another scheme gives no address at all; openReleaseNotes then returns false and
    // leaves the opener uncalled.
    EXPECT_FALSE(releaseNotesURL("file:///etc/", "1.0"));
    platform::RecordingOpener opener;
    EXPECT_FALSE(openReleaseNotes(opener, "javascript:", "1"));
    EXPECT_TRUE(opener.urls.empty());
}

struct VolumeFixture {
    testing::TemporaryDirectory root;
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    // Built on the main queue's clock, so the two queues share one notion of time.
    std::shared_ptr<platform::ManualQueue> work =
        std::make_shared<platform::ManualQueue>(main->clock(), "work");
    std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
    std::shared_ptr<FakeEjector> ejector = std::make_shared<FakeEjector>();
    std::shared_ptr<RunLogger> logger;
    std::optional<InstallerVolumeFlow::Candidate> stored;
    std::optional<std::string> ejectError;
    std::string signedPath = "/media/image/duvela-2.0";
    std::shared_ptr<InstallerVolumeFlow> flow;

    VolumeFixture() {
        logger = *RunLogger::create(root.path(), "duvela-mac", false, std::nullopt);
        InstallerVolumeFlow::Services services;
        services.main = main;
        services.work = work;
        services.logger = logger;
        services.reader = reader;
        services.ejector = ejector;
        services.bundlePath = "/home/u/Applications/Duvela";
        // Only the exact path in signedPath counts as signed by the same signer; a test changes
        // that member to make the check fail.
        services.sameSigner = [this](const std::string& path) { return path == signedPath; };
        // The flow reads and writes the candidate through these lambdas, so a test can replace
        // stored while an ejection is still queued.
        services.installerVolume = [this] { return stored; };
        services.setInstallerVolume = [this](auto c) { stored = std::move(c); };
        services.setEjectError = [this](auto e) { ejectError = std::move(e); };
        flow = InstallerVolumeFlow::make(std::move(services));
    }
};

TEST(InstallerVolumeFlow, OnlyAReadOnlyImageWithASignedCopyIsOffered) {
    struct Case {
        bool readOnly;
        std::string signedPath;
        bool offered;
    };
    // The first case meets both conditions. Each of the others breaks just one, the signature or
    // the read-only mount, so neither check can cover for the other.
    for (const auto& c :
         {Case{true, "/media/image/duvela-2.0", true}, Case{true, "/elsewhere", false},
          Case{false, "/media/image/duvela-2.0", false}}) {
        VolumeFixture fixture;
        fixture.signedPath = c.signedPath;
        fixture.reader->mounted = {
            {"/media/image", "Duvela 2.0", c.readOnly, "/media/image/duvela-2.0"}};
        fixture.reader->images = {{"/media/image", "/home/u/Downloads/duvela.img"}};
        fixture.flow->findInstallerVolume();
        fixture.main->runUntilIdle();
        EXPECT_EQ(fixture.stored.has_value(), c.offered);
        EXPECT_EQ(testing::logLines(*fixture.logger, "installer_volume_found").size(),
                  c.offered ? 1u : 0u);
    }
}

TEST(InstallerVolumeFlow, EjectOutcomes) {
    const InstallerVolumeFlow::Candidate candidate("/media/image", "Duvela 2.0",
                                                   "/home/u/Downloads/duvela.img");
    enum class Ending { ejected, failed, alreadyGone, replacedMeanwhile };
    for (const auto ending :
         {Ending::ejected, Ending::failed, Ending::alreadyGone, Ending::replacedMeanwhile}) {
        SCOPED_TRACE(static_cast<int>(ending));
        VolumeFixture fixture;
        fixture.stored = candidate;
        // For alreadyGone the image list stays empty: the stored candidate matches no mounted
        // image, so the flow clears it, logs the step as skipped and never calls the ejector.
        if (ending != Ending::alreadyGone)
            fixture.reader->images = {{"/media/image", "/home/u/Downloads/duvela.img"}};
        if (ending == Ending::failed) fixture.ejector->answer = EBUSY;
        fixture.flow->ejectInstallerVolume();
        const InstallerVolumeFlow::Candidate other("/media/other", "Other", std::nullopt);
        // Swapped after the request but before the queues run. The queued step then finds a
        // candidate it was not started for, and must leave it in place, eject nothing and log
        // nothing.
        if (ending == Ending::replacedMeanwhile) fixture.stored = other;
        fixture.main->runUntilIdle();

        const auto lines = testing::logLines(*fixture.logger, "installer_volume_eject");
        switch (ending) {
            case Ending::ejected:
                EXPECT_FALSE(fixture.stored);
                EXPECT_FALSE(fixture.ejectError);
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_TRUE(lines[0]["error"].is_null());
                break;
            case Ending::failed:
                // A failed ejection keeps the candidate, unlike success, and the error text names
                // the volume so that the person can eject it by hand.
                EXPECT_EQ(fixture.stored, candidate);
                EXPECT_EQ(fixture.ejectError,
                          "取り出せませんでした。ファイルマネージャーで、ディスクイメージ「Duvela "
                          "2.0」を取り出してください。");
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0]["error"], EBUSY);
                break;
            case Ending::alreadyGone:
                EXPECT_FALSE(fixture.stored);
                EXPECT_TRUE(fixture.ejector->ejected.empty());
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0]["skipped"], true);
                break;
            case Ending::replacedMeanwhile:
                EXPECT_EQ(fixture.stored, other);
                EXPECT_TRUE(fixture.ejector->ejected.empty());
                EXPECT_TRUE(lines.empty());
                break;
        }
    }
    // A partitioned image is unmounted through its partition and released through its loop.
    using Objects = platform::LinuxUdisksEjector::LoopObjects;
    const std::string udisks = "/org/freedesktop/UDisks2/block_devices/";
    // For loop3p1 the mounted object is loop3p1 and the loop to release is loop3; an unpartitioned
    // loop12 fills both places itself. A name gives nothing when the loop number or the number
    // after "p" is missing, when a second partition follows, or when it contains further path
    // parts.
    const std::vector<std::pair<std::string, std::optional<Objects>>> devices{
        {"/dev/loop12", Objects{udisks + "loop12", udisks + "loop12"}},
        {"/dev/loop3p1", Objects{udisks + "loop3p1", udisks + "loop3"}},
        {"/dev/sda1", std::nullopt},
        {"/dev/loop", std::nullopt},
        {"/dev/loopp1", std::nullopt},
        {"/dev/loop3p", std::nullopt},
        {"/dev/loop3p1p2", std::nullopt},
        {"/dev/loop1/../sda", std::nullopt},
    };
    for (const auto& [device, objects] : devices)
        EXPECT_EQ(platform::LinuxUdisksEjector::loopObjects(device), objects) << device;
}

}  // namespace
}  // namespace duvela
