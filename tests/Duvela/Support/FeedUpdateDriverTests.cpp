/*
 * Takes updates from feed to relaunch with archives made and signed in a temporary folder, while
 * the network, the windows and the clock are replaced. One manual queue serves as both main and
 * work queue, so checks and downloads move on when a test runs or advances it. A test publishes a
 * release, checks, then calls the install and relaunch actions handed to the recording windows,
 * running the queue after each. Results are read from the recorded window states, the updater's
 * events and state, the run log and the folders on disk.
 */
#include "Duvela/Support/FeedUpdateDriver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <map>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Support/UpdateFrontEnd.h"
#include "Duvela/Support/UpdateRelease.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "Platform/Trash/LinuxTrash.h"
#include "tests/Duvela/Support/SupportFixtures.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;
using Kind = UpdateWindowState::Kind;

// A server that answers from memory, keeping the limits a real download keeps: more bytes than
// allowed stop the transfer; `dropAt` cuts the connection after that many bytes.
struct FakeFetcher final : platform::UpdateFetcher {
    // Without dropAt the whole body arrives. Only fetchFile looks at it; a feed read through
    // fetchText is never cut.
    struct Served {
        std::string body;
        std::optional<std::size_t> dropAt;
    };
    // Keyed by the full address; an address with no entry answers 404.
    std::map<std::string, Served> served;
    // Counts every fetchText call, failed ones included, because it goes up before the lookup.
    // Archive downloads go through fetchFile and are not counted.
    int feedReads = 0;

    std::expected<std::string, platform::FetchError> fetchText(
        const std::string& url, const platform::FetchLimits& limits) override {
        ++feedReads;
        const auto it = served.find(url);
        if (it == served.end())
            return std::unexpected(
                platform::FetchError{platform::FetchError::Kind::httpStatus, 404, {}});
        // A text over the limit gives back nothing at all, whereas fetchFile leaves the allowed
        // part on disk.
        if (it->second.body.size() > limits.maxBytes)
            return std::unexpected(
                platform::FetchError{platform::FetchError::Kind::tooLarge, 0, {}});
        return it->second.body;
    }

    std::expected<std::uint64_t, platform::FetchError> fetchFile(
        const std::string& url, const fs::path& file, const platform::FetchLimits& limits,
        const Progress& progress, const std::atomic<bool>&) override {
        const auto it = served.find(url);
        if (it == served.end())
            return std::unexpected(
                platform::FetchError{platform::FetchError::Kind::httpStatus, 404, {}});
        std::string body = it->second.body;
        std::optional<platform::FetchError> error;
        // The cut comes before the limit check, so a body that is still too long after the cut
        // reports tooLarge instead of the network error.
        if (it->second.dropAt) {
            body.resize(*it->second.dropAt);
            error =
                platform::FetchError{platform::FetchError::Kind::network, 56, "connection reset"};
        }
        if (body.size() > limits.maxBytes) {
            body.resize(limits.maxBytes);
            error = platform::FetchError{platform::FetchError::Kind::tooLarge, 0, {}};
        }
        // The bytes are written even when an error follows, so the driver meets a partial file as
        // after a broken transfer. The temporary stream closes at the end of this statement, so
        // the file is complete on disk before progress is reported.
        std::ofstream(file, std::ios::binary) << body;
        // Two reports, at half and at the full body, give the windows a state that is strictly
        // between nothing and done. The total reported is the limit, not the size of the body.
        if (progress) progress(body.size() / 2, limits.maxBytes);
        if (progress) progress(body.size(), limits.maxBytes);
        if (error) return std::unexpected(*error);
        return body.size();
    }
};

// Keeps every state in order, so a test can find one that has since been replaced, such as
// downloading or failed. The open flag tells only whether the last call was a show or a close.
struct RecordingWindows final : UpdateWindows {
    std::vector<UpdateWindowState> shown;
    bool open = false;
    UpdateWindowActions actions;
    void show(const UpdateWindowState& state) override {
        shown.push_back(state);
        open = true;
    }
    void close() override { open = false; }
    void setActions(UpdateWindowActions a) override { actions = std::move(a); }
    // Before anything is shown this answers checking, so a comparison with found, ready or failed
    // fails plainly instead of reading an empty vector.
    Kind last() const { return shown.empty() ? Kind::checking : shown.back().kind; }
};

constexpr std::string_view feedURL = "https://updates.test/feed.xml";

// The running copy at 1.4 in the per-user install, the release of 1.5 made by the release
// command with the test's key, and the application's front end over the real driver.
struct DriverFixture {
    // Must stay the first member: the keys, the install path, the trash and the logger are built
    // from its path, and members are initialised in declaration order. It is also destroyed last,
    // after everything that uses the folder.
    testing::TemporaryDirectory root;
    testing::TestSigner signer{root.path()};
    // A second key pair, for a release that is properly signed but by someone other than the
    // signer the driver is given.
    testing::TestKeyPair stranger{root.path(), "stranger"};
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
    std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
    std::shared_ptr<platform::MemorySettingsStore> settings =
        std::make_shared<platform::MemorySettingsStore>();
    fs::path install = root.path() / "home" / "Applications" / "Duvela";
    AppUpdater updater;
    std::vector<std::string> events;
    std::vector<fs::path> relaunched;
    // Read through a callback each time the updater asks, so a change takes effect without another
    // start.
    bool streaming = false;
    std::shared_ptr<platform::Trash> trash =
        std::make_shared<platform::LinuxTrash>(root.path() / "data");
    std::shared_ptr<RunLogger> logger =
        *RunLogger::create(root.path() / "logs", "duvela-mac", false, std::nullopt);
    std::chrono::milliseconds quitInstallWait = FeedUpdateDriver::quitInstallBound;
    std::string systemVersion = "2.36";
    std::shared_ptr<FeedUpdateDriver> driver;
    std::shared_ptr<UpdateFrontEnd> frontEnd;

    // The fixture has already started once with the default trash, system version and quit bound.
    // These are copied into the services, so a test that changes one must call start() again for
    // it to count.
    DriverFixture() { start(); }

    // The driver and its front end as a launch makes them, over the same settings.
    void start() {
        // The version here must match the two runningVersion strings below, which are fixed and
        // not read from the folder. A restart after an update therefore runs as 1.4 again.
        EXPECT_TRUE(testing::makeSignedCopy(install, "1.4", signer.privatePEM));
        // Keeps the names of the updater's events and drops their fields. The driver's own lines
        // go to the run log instead, which log() reads.
        updater.setLog([this](std::string_view event, LogFields) { events.emplace_back(event); });
        updater.setRelaunchWouldInterrupt([this] { return streaming; });
        updater.setOnWillRelaunch([this] { events.emplace_back("on_will_relaunch"); });
        FeedUpdateDriver::Services services;
        services.main = main;
        // With the work on the main queue too, runUntilIdle carries a check or a download through
        // to its end on the test's own thread.
        services.work = main;
        services.fetcher = fetcher;
        services.feedURL = std::string(feedURL);
        services.signature = signer.signature();
        services.runningVersion = "1.4";
        services.systemVersion = systemVersion;
        services.installFolder = install;
        services.programName = "bin/duvela";
        services.trash = trash;
        services.logger = logger;
        services.quitInstallWait = quitInstallWait;
        services.settings = settings;
        services.windows = windows;
        // A fixed date plus the queue's virtual time: advancing the queue by a day moves this
        // clock by a day as well, which keeps timers and stored check dates in step. The lambda
        // owns its own reference to the queue.
        services.now = [main = main] {
            return std::chrono::system_clock::time_point(std::chrono::hours(480000)) +
                   std::chrono::nanoseconds(main->nowNs());
        };
        // Only notes the program that would be started, so no process is launched.
        services.relaunch = [this](const fs::path& program) { relaunched.push_back(program); };
        driver = FeedUpdateDriver::make(std::move(services));
        UpdateFrontEnd::Services front;
        front.main = main;
        front.driver = driver;
        front.runningVersion = "1.4";
        // Checks the folder's signature for real, with the same signer as the driver.
        front.copyVerified = [this](const fs::path& folder) {
            return signer.signature().hasSameSigner(folder);
        };
        front.nowS = [this] { return static_cast<double>(main->nowNs()) / 1e9; };
        // The front end takes the driver as a service, so the driver is made first, and starting
        // comes last. It is given the fixture's own updater, so a test that wants a fresh one
        // assigns a new value to that member.
        frontEnd = UpdateFrontEnd::make(updater, std::move(front));
        frontEnd->start();
    }

    // A release of `version` signed with `key`, served at its address; the feed offers it.
    Release publish(const std::string& version, const fs::path& key, bool critical = false,
                    const std::string& minimumSystem = {}) {
        const fs::path copy = root.path() / ("build-" + version);
        // The copy is made without a key and its manifest is removed, so the signature in the
        // release comes from the release command with the given key.
        EXPECT_TRUE(testing::makeSignedCopy(copy, version, std::nullopt));
        fs::remove(copy / "manifest");
        ReleaseRequest request;
        request.copy = copy;
        request.privateKeyPEM = key;
        request.archiveBaseURL = "https://updates.test/archives";
        request.output = root.path() / ("release-" + version);
        request.critical = critical;
        request.minimumSystem = minimumSystem;
        auto release = makeRelease(request);
        EXPECT_TRUE(release.has_value()) << (release ? "" : release.error());
        // A failed release has already failed the test above; returning here avoids reading a
        // missing value and leaves the served addresses untouched.
        if (!release) return {};
        // Archives gather under their own addresses, but the feed address holds only the latest
        // release's feed: after 1.5 and then 1.6 it is the feed made for 1.6. A test that damages
        // a body must do so after this call, which would overwrite the change.
        fetcher->served[release->item.url] = {fileContents(release->archive), std::nullopt};
        fetcher->served[std::string(feedURL)] = {fileContents(request.output / "feed.xml"),
                                                 std::nullopt};
        return *release;
    }

    // A file that cannot be opened reads as an empty string.
    static std::string fileContents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Reads the version from the install on disk, not from the updater's state, so it shows
    // whether the swap really took place. A missing version gives "-", which matches no release.
    std::string installedVersion() const {
        return CopyChecks::buildInfo(install).version.value_or("-");
    }

    // The check has run to its end when this returns, so callers can look at the windows at once.
    void checkNow() {
        frontEnd->checkNow();
        main->runUntilIdle();
    }

    // 1.5 downloaded and verified; `postpone`: its install waits for the phone.
    void download(bool postpone) {
        publish("1.5", signer.privatePEM);
        // Set before the relaunch is asked for, because that is when the updater asks whether it
        // would interrupt. With true the install is put off and postponedVersion becomes 1.5.
        streaming = postpone;
        checkNow();
        windows->actions.install();
        main->runUntilIdle();
        // Without postponing, the fixture is left with the update ready and 1.4 still installed.
        if (!postpone) return;
        windows->actions.relaunch();
        main->runUntilIdle();
        EXPECT_EQ(updater.state().postponedVersion, std::optional<std::string>("1.5"));
    }

    // The unpacked download beside the install.
    fs::path staged() const {
        // Searches by prefix because the rest of the folder's name differs from one download to
        // the next. The result is empty when there is no download.
        for (const auto& entry : fs::directory_iterator(install.parent_path()))
            if (entry.path().filename().string().starts_with(".Duvela-update-"))
                return entry.path() / "unpacked" / "Duvela";
        return {};
    }

    std::string log() const { return fileContents(logger->currentURL()); }
};

// Holds the old copy's move to the trash until the test lets it go.
struct HeldTrash final : platform::Trash {
    std::shared_ptr<platform::Trash> real;
    // The test counts release down to let the move go on; left tells the test that the move has
    // ended. A latch cannot be reset, so one object serves a single move.
    std::latch release{1};
    std::latch left{1};
    std::expected<fs::path, platform::TrashError> moveToTrash(const fs::path& item) override {
        release.wait();
        auto moved = real->moveToTrash(item);
        // Counted down after the real move, so whoever waits for it knows that this call has
        // finished with the temporary folder.
        left.count_down();
        return moved;
    }
};

TEST(FeedUpdateDriver, FoundDownloadedVerifiedInstalledAndRelaunched) {
    DriverFixture f;
    f.publish("1.5", f.signer.privatePEM);
    EXPECT_TRUE(f.updater.state().canCheck);
    EXPECT_FALSE(f.updater.state().lastCheck);

    f.checkNow();
    // An assertion rather than an expectation, since the next line reads the last shown state.
    ASSERT_EQ(f.windows->last(), Kind::found);
    EXPECT_EQ(f.windows->shown.back().version, "1.5");
    EXPECT_TRUE(f.updater.state().lastCheck);
    EXPECT_TRUE(f.settings->value(FeedUpdateDriver::lastCheckKey));

    f.windows->actions.install();
    f.main->runUntilIdle();
    ASSERT_EQ(f.windows->last(), Kind::ready);
    bool sawProgress = false;
    // Looks through all the states because the last one is ready by now. The halfway report from
    // fetchFile is the one that satisfies both bounds.
    for (const auto& s : f.windows->shown)
        sawProgress |= s.kind == Kind::downloading && s.received > 0 && s.received < s.total;
    EXPECT_TRUE(sawProgress);
    // Downloading and verifying must not touch the install; it changes only with the relaunch
    // below.
    EXPECT_EQ(f.installedVersion(), "1.4");

    f.windows->actions.relaunch();
    f.main->runUntilIdle();
    EXPECT_EQ(f.installedVersion(), "1.5");
    // The new copy has to verify as a whole after the swap, since the right version alone would
    // not show a damaged or half-moved folder.
    EXPECT_TRUE(f.signer.signature().hasSameSigner(f.install));
    EXPECT_EQ(f.relaunched, std::vector<fs::path>{f.install / "bin/duvela"});
    EXPECT_NE(std::find(f.events.begin(), f.events.end(), "on_will_relaunch"), f.events.end());
    // Nothing of the download is left beside the install.
    EXPECT_EQ(testing::listing(f.install.parent_path()).count("Duvela/"), 1u);
    // The hidden download and swap folders start with a dot, so one left behind fails here.
    for (const auto& name : testing::listing(f.install.parent_path()))
        EXPECT_TRUE(name.starts_with("Duvela/")) << name;
}

// What an earlier run left beside the install: its download, and the staged copy of a swap that
// the quit's bound cut off, go at the next start, and the old copy such a swap had not yet sent to
// the trash goes there; anything else stays, a folder that only looks alike, the old copy the
// trash refused and a copy put back from the trash under a hidden name included.
TEST(FeedUpdateDriver, WhatAnEarlierRunLeftBesideTheInstallIsRemovedAtStart) {
    DriverFixture f;
    const auto beside = f.install.parent_path();
    const std::vector<std::string> removed = {".Duvela-update-Ab12Cd",
                                              ".Duvela-swap-0123456789abcdef"};
    // Each near miss breaks the staged form in one way: 15 hex digits, capital letters, 17 digits,
    // another name in front, or no leading dot. The removal has to match the whole name, not just
    // its beginning.
    const std::vector<std::string> kept = {
        ".Duvela-previous-0123456789abcdef", ".Duvela-0123456789abcdef",
        ".Duvela-swap-0123456789abcde",      ".Duvela-swap-0123456789ABCDEF",
        ".Duvela-swap-0123456789abcdef0",    ".Other-swap-0123456789abcdef",
        "Duvela-swap-0123456789abcdef"};
    // The leftovers are planted after the fixture's first start, so it is the second start further
    // down that has to clear them.
    for (const auto& name : removed) testing::writeFile(beside / name / "duvela", "partial");
    // The word in the name decides: a "replaced" copy is still owed to the trash, while a
    // "previous" one was refused by it and stays.
    const fs::path replaced = beside / ".Duvela-replaced-0123456789abcdef";
    testing::writeFile(replaced / "duvela", "the old copy");
    for (const auto& name : kept) testing::writeFile(beside / name / "duvela", "theirs");
    // A file and a link of the staged copy's form are not what a swap leaves.
    testing::writeFile(beside / ".Duvela-swap-fedcba9876543210", "a file");
    // If the removal followed the link, it would delete the file in this folder, so both the link
    // and its target are checked.
    const auto elsewhere = f.root.path() / "elsewhere";
    testing::writeFile(elsewhere / "keep", "kept");
    fs::create_directory_symlink(elsewhere, beside / ".Duvela-swap-aaaaaaaaaaaaaaaa");
    f.start();
    f.main->runUntilIdle();
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(beside / name)) << name;
    EXPECT_FALSE(fs::exists(replaced));
    // The copy is renamed on its way: in the trash it appears as Duvela, not under its hidden
    // name.
    EXPECT_EQ(testing::fileContents(f.root.path() / "data/Trash/files/Duvela/duvela"),
              "the old copy");
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(beside / name / "duvela")) << name;
    EXPECT_TRUE(fs::exists(beside / ".Duvela-swap-fedcba9876543210"));
    // Asks about the link itself; a plain exists would follow it and answer for the target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(beside / ".Duvela-swap-aaaaaaaaaaaaaaaa")));
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    EXPECT_TRUE(f.signer.signature().hasSameSigner(f.install));
}

// The old copy the trash refuses stays beside the new one, and the next start keeps it.
TEST(FeedUpdateDriver, AnOldCopyTheTrashRefusesIsKeptBesideTheInstall) {
    struct RefusingTrash final : platform::Trash {
        std::expected<fs::path, platform::TrashError> moveToTrash(const fs::path&) override {
            return std::unexpected(platform::TrashError{platform::TrashError::Kind::unsafeTrash});
        }
    };
    DriverFixture f;
    // The first start took the ordinary trash, so the driver is started again to receive the
    // refusing one.
    f.trash = std::make_shared<RefusingTrash>();
    f.start();
    f.download(false);
    f.windows->actions.relaunch();
    f.main->runUntilIdle();
    ASSERT_EQ(f.installedVersion(), "1.5");
    // Lists the folder anew on each call, so the same check serves before and after the restart.
    const auto kept = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(f.install.parent_path()))
            if (entry.path().filename().string().starts_with(".Duvela-previous-"))
                found.push_back(entry.path());
        return found;
    };
    ASSERT_EQ(kept().size(), 1u);
    // The folder left over is the old 1.4 copy, not a piece of the new one, so the refusal has
    // cost nothing.
    EXPECT_EQ(CopyChecks::buildInfo(kept()[0]).version, std::optional<std::string>("1.4"));
    f.start();
    f.main->runUntilIdle();
    EXPECT_EQ(kept().size(), 1u);
}

TEST(FeedUpdateDriver, AQuitInstallsNothingUnlessAVerifiedUpdateWaits) {
    // An empty logged text means that no line about an install at quit is expected at all.
    struct Case {
        std::string name;
        std::function<void(DriverFixture&)> arrange;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no update", [](DriverFixture&) {}, ""},
        // Downloaded, but the person has not asked for the install yet.
        {"ready, not postponed", [](DriverFixture& f) { f.download(false); }, ""},
        {"staged copy changed since",
         [](DriverFixture& f) {
             // The added space leaves valid JSON with the same version and changes only the bytes.
             // The download was already verified when it was postponed, so this case passes only
             // if the signature is checked again at the quit.
             f.download(true);
             testing::writeFile(f.staged() / "build-info.json", R"({"version": "1.5"} )");
         },
         R"("update_install_on_quit_failed")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFixture f;
        c.arrange(f);
        // Taken after the arrangement and compared after the quit, so it shows changes made to the
        // install by the quit alone.
        const auto before = testing::listing(f.install);
        f.updater.installPostponedOnQuit();
        f.main->runUntilIdle();
        EXPECT_EQ(f.installedVersion(), "1.4");
        EXPECT_EQ(testing::listing(f.install), before);
        EXPECT_TRUE(f.signer.signature().hasSameSigner(f.install));
        EXPECT_TRUE(f.relaunched.empty());
        // The waiting version is cleared by the quit even where its install failed.
        EXPECT_FALSE(f.updater.state().postponedVersion);
        const auto log = f.log();
        // The success event says "installed", so the search for "update_install_on_quit" below
        // does not cover it; that one does match the failed event as a prefix.
        EXPECT_EQ(log.find("update_installed_on_quit"), std::string::npos) << log;
        if (c.logged.empty()) {
            EXPECT_EQ(log.find("update_install_on_quit"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            EXPECT_NE(log.find(R"("signature")"), std::string::npos) << log;
        }
        // Nothing of the attempt is left beside the install but the download the next start
        // clears.
        for (const auto& name : testing::listing(f.install.parent_path()))
            EXPECT_TRUE(name.starts_with("Duvela") || name.starts_with(".Duvela-update-")) << name;
    }
}

// A swap that does not finish within the bound does not hold the quit; it is logged as such.
TEST(FeedUpdateDriver, AQuitWaitsForTheInstallOnlyWithinItsBound) {
    DriverFixture f;
    // Wraps the fixture's own trash, so the old copy really moves once the latch opens.
    auto held = std::make_shared<HeldTrash>();
    held->real = f.trash;
    f.trash = held;
    f.quitInstallWait = std::chrono::milliseconds(1);
    f.start();
    f.download(true);
    // The trash is held, so the install cannot be done within any bound.
    f.updater.installPostponedOnQuit();
    // Read while the trash is still held, so the logged result is that of the quit giving up and
    // not of a later finish.
    const auto log = f.log();
    EXPECT_NE(log.find(R"("update_install_on_quit_failed")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("timeout")"), std::string::npos) << log;
    EXPECT_TRUE(f.relaunched.empty());
    // The install is still waiting inside the trash call. It is let go and waited for here, so the
    // move is over before the fixture removes its folder.
    held->release.count_down();
    held->left.wait();
}

TEST(FeedUpdateDriver, ScheduledChecksAreDailyAndAQuietFindIsAGentleReminder) {
    // The queue counts in nanoseconds, so 60,000,000,000 is one minute.
    constexpr std::uint64_t minute = 60'000'000'000;
    DriverFixture f;
    f.publish("1.5", f.signer.privatePEM);
    f.updater.set(&AppUpdater::State::automaticallyChecks, true);
    // Nothing is read after 4 minutes and once by 6, so the first scheduled check falls in
    // between, not right at the start.
    f.main->advance(4 * minute);
    EXPECT_EQ(f.fetcher->feedReads, 0);
    f.main->advance(2 * minute);
    EXPECT_EQ(f.fetcher->feedReads, 1);
    // Not critical, not in focus: the panel announces it and no window opens.
    EXPECT_TRUE(f.windows->shown.empty());
    EXPECT_EQ(f.updater.state().pendingVersion, std::optional<std::string>("1.5"));
    EXPECT_FALSE(f.updater.state().pendingCritical);
    // 23 hours later there is still one read, and 2 hours after that there are two, so the next
    // check comes about a day after the first.
    f.main->advance(23 * 60 * minute);
    EXPECT_EQ(f.fetcher->feedReads, 1);
    f.main->advance(2 * 60 * minute);
    EXPECT_EQ(f.fetcher->feedReads, 2);

    // The person's check shows it; skipping it quiets the scheduled checks for that version.
    f.checkNow();
    ASSERT_EQ(f.windows->last(), Kind::found);
    f.windows->actions.skip();
    f.main->runUntilIdle();
    EXPECT_FALSE(f.windows->open);
    EXPECT_FALSE(f.updater.state().pendingVersion);
    f.main->advance(25 * 60 * minute);
    // The second read was scheduled, the third was the person's check, and these 25 hours add one
    // more, which makes four. The skipped 1.5 is still read from the feed but no longer announced.
    EXPECT_EQ(f.fetcher->feedReads, 4);
    EXPECT_FALSE(f.updater.state().pendingVersion);

    // A critical release is shown at once, even when scheduled.
    f.publish("1.6", f.signer.privatePEM, true);
    // Skipping 1.5 does not cover 1.6, and being critical it opens the window without anyone
    // asking.
    f.main->advance(25 * 60 * minute);
    EXPECT_EQ(f.windows->last(), Kind::found);
    EXPECT_EQ(f.windows->shown.back().version, "1.6");
    EXPECT_TRUE(f.updater.state().pendingCritical);

    // The switch and the last check's date survive a restart.
    const auto lastCheck = f.updater.state().lastCheck;
    // The new updater starts with empty state, so what comes back after start() was read from the
    // settings store, which the fixture keeps.
    f.updater = AppUpdater();
    f.start();
    EXPECT_TRUE(f.updater.state().automaticallyChecks);
    EXPECT_EQ(f.updater.state().lastCheck, lastCheck);
}

// A release that needs a newer system than this one is not offered; the check says so as it says
// there is nothing newer.
TEST(FeedUpdateDriver, AReleaseForANewerSystemIsNotOffered) {
    struct Case {
        std::string system;
        std::string minimum;
        bool offered;
    };
    // Versions are compared by number and part by part: 2.36.0 equals 2.36, and 3 is newer than
    // 2.36. An unknown system, the empty text, is refused once a minimum is named, but a release
    // without a minimum is still offered.
    const std::vector<Case> cases = {
        {"2.36", "", true},       {"2.36", "2.31", true},  {"2.36", "2.36", true},
        {"2.36", "2.36.0", true}, {"2.36", "2.37", false}, {"2.36", "3", false},
        {"", "2.17", false},      {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system + " needs " + c.minimum);
        DriverFixture f;
        // Has to be followed by a start, which passes the version on to the driver.
        f.systemVersion = c.system;
        f.start();
        f.publish("1.5", f.signer.privatePEM, false, c.minimum);
        f.checkNow();
        ASSERT_FALSE(f.windows->shown.empty());
        EXPECT_EQ(f.windows->last(), c.offered ? Kind::found : Kind::upToDate);
        EXPECT_EQ(f.installedVersion(), "1.4");
    }
}

// Each broken release is refused with its reason; the install stays 1.4 and nothing relaunches.
TEST(FeedUpdateDriver, RefusalsLeaveTheInstallAsItWas) {
    struct Case {
        std::string name;
        std::function<void(DriverFixture&)> arrange;
        UpdateRefusal::Kind reason;
        // False only for the unreadable feed: it fails before there is anything to download, so
        // neither the download event nor the re-check follows.
        bool downloadFailure;
    };
    const std::vector<Case> cases = {
        {"wrong key", [](DriverFixture& f) { f.publish("1.5", f.stranger.privatePEM); },
         UpdateRefusal::Kind::signature, true},
        {"bad signature",
         [](DriverFixture& f) {
             const auto release = f.publish("1.5", f.signer.privatePEM);
             // One flipped bit in the middle keeps the length the same, so a size check cannot
             // catch it and the signature has to.
             auto& body = f.fetcher->served[release.item.url].body;
             body[body.size() / 2] ^= 0x01;
         },
         UpdateRefusal::Kind::signature, true},
        {"downgrade",
         [](DriverFixture& f) {
             // A signed 1.3 announced as 1.5.
             const auto older = f.publish("1.3", f.signer.privatePEM);
             auto item = older.item;
             // Only the feed's text is changed, while the archive stays a properly signed 1.3. The
             // refusal therefore depends on the version found inside the download.
             item.version = item.displayVersion = "1.5";
             f.fetcher->served[std::string(feedURL)].body =
                 platform::updateFeedXML({platform::updateFeedItemXML(item)});
         },
         UpdateRefusal::Kind::notNewer, true},
        {"truncated",
         [](DriverFixture& f) {
             const auto release = f.publish("1.5", f.signer.privatePEM);
             auto& body = f.fetcher->served[release.item.url].body;
             // The transfer itself succeeds but is 100 bytes shorter than the feed announces,
             // unlike the dropped connection below, which reports an error.
             body.resize(body.size() - 100);
         },
         UpdateRefusal::Kind::truncated, true},
        {"oversized",
         [](DriverFixture& f) {
             const auto release = f.publish("1.5", f.signer.privatePEM);
             // The feed still announces the old length, so the 4096 extra bytes are more than the
             // download may bring.
             f.fetcher->served[release.item.url].body += std::string(4096, 'x');
         },
         UpdateRefusal::Kind::oversized, true},
        {"feed garbage",
         [](DriverFixture& f) {
             f.publish("1.5", f.signer.privatePEM);
             f.fetcher->served[std::string(feedURL)].body = "<rss><channel><item>\x01 not xml";
         },
         UpdateRefusal::Kind::feed, false},
        {"server gone mid-download",
         [](DriverFixture& f) {
             const auto release = f.publish("1.5", f.signer.privatePEM);
             // A third of the archive arrives, then the fetcher reports a network error, so the
             // reason is the download and not a short file.
             f.fetcher->served[release.item.url].dropAt = release.item.length / 3;
         },
         UpdateRefusal::Kind::download, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFixture f;
        c.arrange(f);
        const auto before = testing::listing(f.install);
        f.checkNow();
        // The unreadable feed never gets as far as found, so there is nothing to install in that
        // case.
        if (f.windows->last() == Kind::found) {
            f.windows->actions.install();
            f.main->runUntilIdle();
        }
        // Searched for among all the states, because the automatic re-check can show others after
        // the failure.
        const auto failedWindow =
            std::find_if(f.windows->shown.begin(), f.windows->shown.end(),
                         [](const UpdateWindowState& s) { return s.kind == Kind::failed; });
        ASSERT_NE(failedWindow, f.windows->shown.end());
        // The expected text is built from the kind with an empty detail, so the window must give
        // the plain reason and nothing added to it.
        EXPECT_EQ(failedWindow->reason, (UpdateRefusal{c.reason, {}}.description()));
        EXPECT_EQ(f.installedVersion(), "1.4");
        EXPECT_EQ(testing::listing(f.install), before);
        EXPECT_TRUE(f.signer.signature().hasSameSigner(f.install));
        EXPECT_TRUE(f.relaunched.empty());
        const auto failed = std::find(f.events.begin(), f.events.end(), "update_download_failed");
        EXPECT_EQ(failed != f.events.end(), c.downloadFailure);
        // A failed download brings the one automatic re-check: the feed is read again.
        EXPECT_EQ(f.fetcher->feedReads, c.downloadFailure ? 2 : 1);
        EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "update_recheck_started"),
                  c.downloadFailure ? 1 : 0);
        // Also rules out hidden folders: here, unlike after a quit, not even the download may stay
        // beside the install.
        for (const auto& name : testing::listing(f.install.parent_path()))
            EXPECT_TRUE(name.starts_with("Duvela")) << name;
    }
}

}  // namespace
}  // namespace duvela
