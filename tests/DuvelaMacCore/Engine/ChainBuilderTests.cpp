// The chain builder alone, in virtual time on scripted displays, capture and encoders, with a
// host that records what the builder asked of it: what a finished build hands over, what every
// way of giving a build up leaves behind, and how the display is moved to the chosen side.
#include "DuvelaMacCore/Engine/ChainBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "Platform/Display/VirtualDisplayClasses.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Engine/EngineRig.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

// A phone is there: the pipeline encodes what it is handed.
class PhoneSink final : public FrameSink {
  public:
    bool hasReceiver() const override { return true; }
    void sendDatagrams(DatagramBatch) override {}
};

// Answers the builder's questions from public fields that a test sets before or during a build,
// and keeps each report in a list or counter for checking afterwards.
class RecordingBuilderHost final : public ChainBuilder::Host {
  public:
    // Answers "still wanted" this many times, then "no longer wanted".
    bool current(std::int64_t generation) const override {
        // The generation is compared first, so a question about another generation uses up no
        // answer. The count is read before it drops: with 1, the first question gets true and the
        // second false; with 0, the first already gets false. Below zero it stays false.
        return generation == 1 && currentAnswers-- > 0;
    }
    // An empty result stands for a stopped stream server, which a build has to treat as a reason
    // to give up.
    std::optional<ChainBuilder::Sink> sink() const override {
        if (!serverRunning) return std::nullopt;
        return ChainBuilder::Sink{frames, [] { return 7u; }};
    }
    std::optional<PhonePlacement> placement() const override { return side; }
    // With shown left at 0, the display of a finished build does not count as the one in use until
    // a test sets its ID here.
    bool showing(std::uint32_t displayID) const override { return displayID == shown; }
    // The hold is granted at once, inside the call, so whatever the builder does under the hold
    // follows without a turn of the clock. The reason is stored first and is therefore on record
    // before that work begins.
    void holdPointer(std::string reason, double, std::function<void()> held) override {
        holds.push_back(reason);
        held();
    }
    void releasePointer() override {
        ++releases;
        // The hook runs in the middle of the builder's own sequence, which lets a test look at the
        // state at the very moment the pointer is let go.
        if (onRelease) onRelease();
    }
    void placementSettled(std::optional<MacSide> macSide) override { settled.push_back(macSide); }
    void captureStopped(const std::shared_ptr<DisplayCapturer>&, std::int64_t code) override {
        stopCodes.push_back(code);
    }

    // Mutable because current() is const yet counts down. The start value is high enough that a
    // build runs to its end unless a test lowers it.
    mutable int currentAnswers = 1000;
    bool serverRunning = true;
    std::shared_ptr<FrameSink> frames = std::make_shared<PhoneSink>();
    std::optional<PhonePlacement> side;
    std::uint32_t shown = 0;
    std::vector<std::string> holds;
    int releases = 0;
    std::function<void()> onRelease;
    std::vector<std::optional<MacSide>> settled;
    std::vector<std::int64_t> stopCodes;
};

// Holds one scripted machine for each test. All queues, the main queue and the waits run on the
// same manual clock, so nothing happens until a test advances or drains it. The builder is made
// late, which leaves a test free to change the host and the scripted parts first.
class ChainBuilderTest : public ::testing::Test {
  public:
    ChainBuilderTest() {
        logger = *RunLogger::create(folder.path(), "builder", false, std::nullopt);
        // The main display covers x 0 to 1440 and y 0 to 900; the placement test measures the
        // phone's display against it.
        displays->addHost(1, {0, 0, 1440, 900});
    }
    ~ChainBuilderTest() override {
        // The log is dumped before anything is torn down, so a failing test shows what the builder
        // wrote up to that point.
        if (HasFailure())
            for (const auto& line : testing::logLines(*logger)) ADD_FAILURE() << line.dump();
        // The builder lives as long as its host, as in the engine: the host goes first.
        host.reset();
        // Work still queued runs here, while the builder exists and after the fixture has let go
        // of the host. Destroying the builder first would leave that work to run after it.
        clock->runUntilIdle();
        builder.reset();
    }

    // Each call makes a separate queue, but all share the clock, so one advance drives them
    // together.
    std::shared_ptr<platform::ManualQueue> queue(const std::string& name) {
        return std::make_shared<platform::ManualQueue>(clock, name);
    }

    // Takes the host and services as they are at this moment. A test that replaces the host
    // afterwards must also drop the builder, or the old host stays the one being asked.
    void makeBuilder() {
        ChainBuilder::Services s;
        s.main = main;
        s.displays = displays;
        // Providers come from a factory that gives a new one on each call, all working on the same
        // scripted displays, so a display made through one shows up in virtualDisplays().
        s.makeProvider = [this]() -> std::shared_ptr<VirtualDisplayProvider> {
            return std::make_shared<CGVirtualDisplayProvider>(
                platform::makeVirtualDisplayRuntime(displays), queue("termination"));
        };
        s.capture = capture;
        s.capturePermission = std::make_shared<platform::ScriptedCapturePermission>(true);
        s.captureQueue = queue("duvela.capture");
        s.globalQueue = queue("global");
        s.encoderSessions = encoders->factory(encoders);
        s.senderWorkQueue = queue("duvela.sender.work");
        s.senderExtrasQueue = queue("duvela.sender.extras");
        // The list is worked out afresh on each call from the virtual displays that exist then.
        // The visible area has the same origin as the whole screen but is 795 high instead of 820.
        s.screens = [this] {
            std::vector<ScreenDescription> screens;
            for (auto id : virtualDisplays())
                screens.push_back({id, "Phone", {0, 0, 1180, 820}, {0, 0, 1180, 795}});
            return screens;
        };
        // The pipeline box is shared with the test, which plays the engine's part and decides what
        // is put in it.
        ChainBuilder::Shared shared{pipelineBox, std::make_shared<Locked<std::int64_t>>(8'000'000),
                                    std::make_shared<Locked<std::int64_t>>(60), nullptr};
        builder = std::make_unique<ChainBuilder>(EngineOptions{}, logger, std::move(s),
                                                 std::move(shared), waits, host);
    }

    // Builds for generation 1 and runs until the build ended.
    std::optional<std::expected<ChainBuilder::Built, ChainBuildError>> build() {
        // A builder made earlier is kept, so a second build in one test goes through the same
        // object unless the test reset it.
        if (!builder) makeBuilder();
        std::optional<std::expected<ChainBuilder::Built, ChainBuildError>> result;
        // Generation 1 is the one the recording host accepts as current.
        builder->build({1, std::nullopt, 60}, [&](auto built) { result = std::move(built); });
        // Steps of 100 ms, at most 100 of them, give a build 10 s of virtual time. One that has
        // not ended by then leaves the result empty, which callers tell apart from a build that
        // ended with an error.
        for (int i = 0; i < 100 && !result; ++i) clock->advance(100'000'000);
        return result;
    }

    std::vector<platform::DisplayID> virtualDisplays() const {
        std::vector<platform::DisplayID> ids;
        // Selecting by vendor leaves out the main display, so an empty list means the builder left
        // no display behind.
        for (const auto& d : displays->displays)
            if (d.facts.vendor == VirtualDisplayConfig::ownVendorID) ids.push_back(d.facts.id);
        return ids;
    }
    std::size_t count(std::string_view event) const {
        return testing::logLines(*logger, event).size();
    }

    // Order matters from here on: members are initialised from top to bottom, and later ones take
    // earlier ones. The main queue needs the clock, the waits need the main queue, and the capture
    // needs the displays.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClockSource scopedClock{*clock};
    std::shared_ptr<platform::ManualMainQueue> main =
        std::make_shared<platform::ManualMainQueue>(clock);
    std::shared_ptr<ContinuousWaits> waits =
        ContinuousWaits::make(main, [this] { return clock->nowNs(); });
    std::shared_ptr<platform::ScriptedDisplaySystem> displays =
        std::make_shared<platform::ScriptedDisplaySystem>();
    std::shared_ptr<testing::OnlineDisplaysCapture> capture =
        std::make_shared<testing::OnlineDisplaysCapture>(displays);
    std::shared_ptr<testing::ScriptedCompressionSession::State> encoders =
        std::make_shared<testing::ScriptedCompressionSession::State>();
    // Starts with a null pipeline inside, the state before the engine has put one in use.
    std::shared_ptr<Locked<std::shared_ptr<SenderPipeline>>> pipelineBox =
        std::make_shared<Locked<std::shared_ptr<SenderPipeline>>>();
    std::shared_ptr<RecordingBuilderHost> host = std::make_shared<RecordingBuilderHost>();
    testing::TemporaryDirectory folder;
    // Declared after the folder it writes into, so it is destroyed before the folder is.
    std::shared_ptr<RunLogger> logger;
    std::unique_ptr<ChainBuilder> builder;
};

TEST_F(ChainBuilderTest, AFinishedBuildHandsOverAChainWhoseFramesReachThePipelineInUse) {
    auto result = build();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().description();
    const auto& built = **result;
    // Comparing the whole list also shows that the build made exactly one virtual display.
    ASSERT_EQ(virtualDisplays(), std::vector<platform::DisplayID>{built.displayID});
    const auto& chain = *built.chain;
    EXPECT_EQ(chain.displayID(), built.displayID);
    ASSERT_TRUE(chain.capturer && chain.pipeline && chain.follower);
    EXPECT_GT(built.width, 0);
    EXPECT_GT(built.height, 0);
    EXPECT_EQ(built.requestedHz, 60);
    auto stream = capture->inner->lastStream();
    ASSERT_TRUE(stream && stream->record().running);
    // No placement was chosen: the pointer was never held.
    EXPECT_TRUE(host->holds.empty());

    // Frames reach whichever pipeline the engine put in use, and none before it did.
    auto frame = [&] {
        // The buffer has the size the build reported but no pixel bytes; what counts is whether
        // the frame gets through, not its picture.
        return testing::deliverCompleteFrame(
            *stream, *clock,
            std::make_shared<platform::PixelBuffer>(
                platform::PixelFormat::yuv420Video, static_cast<int>(built.width),
                static_cast<int>(built.height), std::vector<std::uint8_t>{}));
    };
    ASSERT_TRUE(frame());
    // The stream accepted the frame, yet with a null pipeline in the box nothing was passed on to
    // an encoder.
    EXPECT_TRUE(encoders->submitted.empty());
    pipelineBox->set(chain.pipeline);
    ASSERT_TRUE(frame());
    // One and not two: the earlier frame was dropped rather than kept for the pipeline that came
    // later.
    EXPECT_EQ(encoders->submitted.size(), 1u);

    // A capture that stops with an error later is the host's to recover.
    stream->reportStop({"scripted", 42, "gone"});
    // The report crosses queues before it reaches the host, so they are drained before the code is
    // checked.
    clock->runUntilIdle();
    EXPECT_EQ(host->stopCodes, std::vector<std::int64_t>{42});
}

TEST_F(ChainBuilderTest, AGivenUpBuildTakesApartWhatItMadeAndSaysWhy) {
    // The enumerators stand in the order of the alternatives in the error's cause, because they
    // are compared with its index below. Reordering either side breaks the comparison.
    enum class Cause { engine, display, capture, encoder };
    struct Case {
        const char* name;
        std::function<void(ChainBuilderTest&)> arrange;
        Cause cause;
        // Whether a capture stream was started and must have been stopped again.
        bool captureStarted;
    };
    // The number of "still wanted" answers picks where a build ends: with 0 the check after the
    // display came up fails, with 1 that check passes and the one after the capture start fails.
    // The other rows break one step each.
    const Case cases[] = {
        {"display not created", [](auto& t) { t.displays->createFails = true; }, Cause::display,
         false},
        {"phone gone while the display came up", [](auto& t) { t.host->currentAnswers = 0; },
         Cause::engine, false},
        {"capture did not start",
         [](auto& t) {
             // The hook makes the stream's start fail, so a stream may exist in this case although
             // it never ran.
             t.capture->inner->configureStream = [](platform::ScriptedCaptureStream& s) {
                 s.startReply = platform::ScriptedReply::fail;
             };
         },
         Cause::capture, false},
        {"phone gone while the capture started", [](auto& t) { t.host->currentAnswers = 1; },
         Cause::engine, true},
        {"stream server stopped meanwhile", [](auto& t) { t.host->serverRunning = false; },
         Cause::engine, true},
        {"no encoder", [](auto& t) { t.encoders->createStatus = -12902; }, Cause::encoder, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChainBuilderTest& t = *this;
        // The same order as in the destructor: the old host goes, queued work is drained, then the
        // builder goes. With no builder left, build() makes one that asks the new host.
        t.host = std::make_shared<RecordingBuilderHost>();
        t.clock->runUntilIdle();
        t.builder.reset();
        // Undoes what earlier rows arranged, since all rows share one fixture. A new row that
        // scripts something else needs its reset here, before arrange runs.
        t.capture->inner->configureStream = nullptr;
        t.displays->createFails = false;
        t.encoders->createStatus = 0;
        c.arrange(t);
        // Streams of earlier rows stay in the list. A higher count afterwards proves that the last
        // entry belongs to this row.
        const auto streamsBefore = t.capture->inner->streams().size();

        auto result = t.build();
        ASSERT_TRUE(result.has_value());
        // A failed assertion ends the whole test, so the rows after it do not run.
        ASSERT_FALSE(result->has_value());
        const auto& cause = result->error().cause;
        EXPECT_EQ(cause.index(), static_cast<std::size_t>(c.cause))
            << result->error().description();
        EXPECT_TRUE(t.virtualDisplays().empty());
        const auto streams = t.capture->inner->streams();
        if (c.captureStarted) {
            ASSERT_GT(streams.size(), streamsBefore);
            EXPECT_FALSE(streams.back()->record().running);
            // Exactly one stop: giving up must neither forget the stream nor stop it twice.
            EXPECT_EQ(streams.back()->record().stops, 1);
        }
    }
}

TEST_F(ChainBuilderTest, TheDisplayMovesToTheChosenSideBeforeItsCaptureStarts) {
    // Chosen before the build, so the move is part of the build itself.
    host->side = PhonePlacement::left;
    // Stays empty if the pointer is never released, which would fail the comparison with 0 below
    // as well.
    std::optional<std::size_t> streamsWhenPlaced;
    host->onRelease = [&] { streamsWhenPlaced = capture->inner->streams().size(); };
    auto result = build();
    ASSERT_TRUE(result && result->has_value());
    const auto displayID = (*result)->displayID;
    EXPECT_EQ(host->holds, std::vector<std::string>{"placement"});
    EXPECT_EQ(host->releases, 1);
    // The pointer was let go once the display had moved, before any capture stream was made.
    EXPECT_EQ(streamsWhenPlaced, 0u);
    // The hook refers to a local of this test and would overwrite it on later moves, so it is
    // taken out once it has served.
    host->onRelease = nullptr;
    const auto placed = testing::logLines(*logger, "display_placed");
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0]["placement"], "left");
    EXPECT_EQ(placed[0]["status"], 0);
    ASSERT_FALSE(displays->appliedOrigins.empty());
    EXPECT_EQ(displays->appliedOrigins.back().first, displayID);
    // Left of the main display: the machine's displays lie to the phone's right.
    const auto bounds = displays->find(displayID)->facts.bounds;
    // The main display begins at x 0, so a right edge at or below 0 means the two do not overlap.
    EXPECT_LE(bounds.maxX(), 0);
    // The check after the move tells the host nothing while the display is not the one in use.
    clock->advance(1'000'000'000);
    EXPECT_TRUE(host->settled.empty());

    // For the display in use, it tells where the machine's displays lie.
    host->shown = displayID;
    // The side is told from the phone's point of view: a phone placed left has the machine on its
    // right.
    ASSERT_EQ(builder->detectMacSide(displayID), MacSide::right);
    builder->applyPlacement(displayID, nullptr, nullptr);
    clock->advance(400'000'000);
    EXPECT_EQ(host->settled, std::vector<std::optional<MacSide>>{MacSide::right});
    host->shown = 0;
    builder->applyPlacement(displayID, nullptr, nullptr);
    clock->advance(3'000'000'000);
    // The build logged one move, so the two later calls added one between them.
    EXPECT_EQ(count("display_placed"), 2u);
    EXPECT_EQ(host->settled.size(), 1u);
}

TEST_F(ChainBuilderTest, ARefusedMoveIsTriedOnceMoreTwoSecondsLaterWhileTheSideStaysChosen) {
    makeBuilder();
    auto result = build();
    ASSERT_TRUE(result && result->has_value());
    const auto displayID = (*result)->displayID;
    host->shown = displayID;
    // Set after the build, so the build made no move and the count of placements starts at zero.
    host->side = PhonePlacement::right;
    displays->beginError = platform::DisplayError::illegalArgument;

    builder->applyPlacement(displayID, nullptr, nullptr);
    clock->runUntilIdle();
    ASSERT_EQ(count("display_placed"), 1u);
    EXPECT_NE(testing::logLines(*logger, "display_placed")[0]["status"], 0);
    // The waits of 1.9 s and then 0.2 s enclose the two seconds: nothing yet at 1.9 s, the second
    // try by 2.1 s.
    clock->advance(1'900'000'000);
    EXPECT_EQ(count("display_placed"), 1u);
    clock->advance(200'000'000);
    EXPECT_EQ(count("display_placed"), 2u);
    // Refused again: no third try.
    clock->advance(5'000'000'000);
    EXPECT_EQ(count("display_placed"), 2u);

    // A later refusal after a move that worked is tried again, unless the side changed meanwhile.
    displays->beginError.reset();
    // This move works and is the third one logged. It also makes a retry available again for the
    // refusal that follows, which is the fourth.
    builder->applyPlacement(displayID, nullptr, nullptr);
    clock->runUntilIdle();
    displays->beginError = platform::DisplayError::illegalArgument;
    builder->applyPlacement(displayID, nullptr, nullptr);
    clock->runUntilIdle();
    EXPECT_EQ(count("display_placed"), 4u);
    // Changed while the retry is still waiting. When its time comes the side no longer matches, so
    // the count stays at four.
    host->side = PhonePlacement::left;
    clock->advance(3'000'000'000);
    EXPECT_EQ(count("display_placed"), 4u);
}

TEST_F(ChainBuilderTest, ThePhonesScreenIsLoggedWhenWhatTheScreenListSaysOfItChanges) {
    auto result = build();
    ASSERT_TRUE(result && result->has_value());
    const auto displayID = (*result)->displayID;
    builder->logScreenInfo(displayID);
    builder->logScreenInfo(displayID);
    // An ID that is not in the screen list logs nothing, and the repeated call before it adds
    // nothing either because the values are unchanged.
    builder->logScreenInfo(displayID + 1);
    const auto logged = testing::logLines(*logger, "phone_screen_info");
    ASSERT_EQ(logged.size(), 1u);
    // The screen list counts y upwards: the visible area ends 25 points below the top.
    EXPECT_EQ(logged[0]["top_inset"], 25);
    EXPECT_EQ(logged[0]["bottom_inset"], 0);
}

}  // namespace
}  // namespace duvela
