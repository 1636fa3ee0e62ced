// The phone's session alone, on a recording host and a clock the test moves: who is admitted and
// what a new path, a leave and view-only marking do to the phone's state, the wake requests'
// refusals and limit, and the input targets as pause, capture failure and view-only change them.
#include "DuvelaMacCore/Engine/ReceiverSession.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace duvela::receiver_session_test {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

// Answers the session's questions from public fields and records what the session asks for. The
// getters read the fields at the time of the call, so a test changes a field and the next session
// call sees it. It must stay copyable, since tests reset it by assignment and swap whole states.
class RecordingHost final : public ReceiverSession::Host {
  public:
    Date now() const override { return date; }
    EngineLive& live() override { return liveValues; }
    void notifyChange() override { ++changes; }
    void sendSessionSettings() override { ++settingsSent; }
    bool acceptPointerInput() const override { return pointerOn; }
    bool acceptKeyboardInput() const override { return keyboardOn; }
    const std::set<std::string>& viewOnlyDevices() const override { return viewOnly; }
    // The real rule picks the shown state from the set, so tests can combine several pause
    // reasons.
    PauseReasons::State pauseState() const override { return PauseReasons::shown(paused); }
    ReceiverSession::ChainFacts chain() const override { return chainFacts; }
    double networkScale() const override { return scale; }
    // Derived from the scale, so resetNetworkRate below also ends the reduced state.
    bool networkReduced() const override { return scale < 1; }
    void resetNetworkRate() override {
        scale = 1;
        ++rateResets;
    }
    void setMacOnWiFi(bool on) override { macOnWiFi = on; }
    void dropDevice(const std::string& deviceID) override { dropped.push_back(deviceID); }
    // Shares the list with dropDevice, so one comparison checks both kinds of refusal and their
    // order.
    void refuseUnverified() override { dropped.push_back("unverified"); }
    void startInput(bool) override { ++inputSessions; }
    void releasePointer(std::string_view reason) override { released.emplace_back(reason); }
    void setInputTargets(const InputTargets& t) override { targets = t; }
    bool pointerPermitted() const override { return permitted; }
    void setPointerScale(double s) override { pointerScale = s; }
    std::int32_t wakeDisplays(std::string_view) override {
        ++wakes;
        return 0;
    }

    Date date = Date(std::chrono::seconds(1'800'000'000));
    EngineLive liveValues;
    int changes = 0;
    int settingsSent = 0;
    bool pointerOn = true;
    bool keyboardOn = true;
    std::set<std::string> viewOnly;
    PauseReasons::Set paused;
    // The 42 comes back as the first member of the input targets, which shows that they were built
    // from this chain.
    ReceiverSession::ChainFacts chainFacts{true, false, 42};
    double scale = 1;
    int rateResets = 0;
    bool macOnWiFi = false;
    std::vector<std::string> dropped;
    int inputSessions = 0;
    std::vector<std::string> released;
    InputTargets targets;
    bool permitted = true;
    // Empty until the session sets a scale, so a scale of 1 can be told from none at all.
    std::optional<double> pointerScale;
    int wakes = 0;
};

// The name is the same for each phone made here, so tests tell phones apart by device id, route
// and interface only.
ReceiverPeer phone(std::string device, ConnectionRoute route = ConnectionRoute::wifi,
                   std::string interface = "en0") {
    ReceiverPeer peer("Phone", std::nullopt, std::nullopt, "192.0.2.7:5000", interface, route);
    peer.deviceID = std::move(device);
    return peer;
}

class ReceiverSessionTest : public ::testing::Test {
  protected:
    // The clock function reads nowNs on each call, so moving that field moves the session's time.
    // The host is passed as an object that outlives the session.
    ReceiverSession makeSession(ReceiverSession::Options options) {
        return ReceiverSession(
            std::move(options), nullptr, nullptr, [this] { return nowNs; }, host);
    }

    // Host, clock and devices are declared before the session because its construction uses them,
    // and members are destroyed in reverse order, so they also outlast it.
    RecordingHost host;
    std::uint64_t nowNs = 100 * second;
    std::map<std::string, DeviceLookup> devices{{"known", DeviceLookup::known({1, 2, 3})},
                                                {"removed", DeviceLookup::removed()}};
    ReceiverSession session =
        makeSession({[this](const std::string& id) {
                         // Reads the map at each lookup, and an id that is not listed counts as
                         // unknown, not as removed.
                         auto found = devices.find(id);
                         return found == devices.end() ? DeviceLookup::unknown() : found->second;
                     },
                     false, 60});
};

// Verifying only answers and drops the refused; it does not make the phone present, which takes
// admit. A peer without a device id is refused as unverified.
TEST_F(ReceiverSessionTest, OnlyAKnownDeviceIsServed) {
    EXPECT_TRUE(session.verify(phone("known")));
    EXPECT_FALSE(session.verify(phone("removed")));
    EXPECT_FALSE(session.verify(phone("stranger")));
    EXPECT_FALSE(session.verify(ReceiverPeer{}));
    EXPECT_EQ(host.dropped, (std::vector<std::string>{"removed", "stranger", "unverified"}));
    EXPECT_FALSE(session.present());
}

TEST_F(ReceiverSessionTest, ANewPathStartsTheNetworkRateAgainTheSamePathKeepsIt) {
    struct Case {
        const char* name;
        ReceiverPeer next;
        bool resets;
    };
    const std::vector<Case> cases = {
        {"same phone, same path", phone("known"), false},
        {"same phone over another route", phone("known", ConnectionRoute::cable), true},
        {"same phone over another interface", phone("known", ConnectionRoute::wifi, "en1"), true},
        {"another phone", phone("other"), true},
    };
    for (const auto& c : cases) {
        RecordingHost fresh;
        host = fresh;
        // Forgets the peer of the previous case. Without it the second case would begin on the
        // path where the first one ended, and its first admission would not reset the rate.
        session.end();
        session.admit(phone("known"));
        ASSERT_EQ(host.rateResets, 1) << c.name << ": a first phone starts the rate";
        session.leave("lost");
        // Set after the leave and before the next admission, as a reduced rate left over from the
        // earlier connection. A reset puts it back to 1, so the live flag shows which way the
        // admission went.
        host.scale = 0.5;
        session.admit(c.next);
        EXPECT_EQ(host.rateResets, c.resets ? 2 : 1) << c.name;
        // What the phone is shown follows the rate as it stands after the admission.
        EXPECT_EQ(host.liveValues.networkReduced, !c.resets) << c.name;
    }
}

TEST_F(ReceiverSessionTest, LeavingForgetsThePhonesStateButKnowsWhoItWas) {
    session.admit(phone("known"));
    host.live().mode = LogicalSize{1000, 700};
    DisplayGeometryMessage geometry;
    geometry.usableWidthPx = 1000;
    geometry.scale = 2;
    session.noteGeometry(geometry);
    ASSERT_EQ(host.pointerScale, 2.0);
    session.noteRateInputs({true, false});
    // Set by hand, so that the false expected after the leave has to come from the session.
    host.macOnWiFi = true;
    session.noteBusyRefusal("198.51.100.2", false);

    session.leave("bye");
    EXPECT_FALSE(session.present());
    EXPECT_EQ(host.released, (std::vector<std::string>{"receiver_left"}));
    EXPECT_FALSE(host.targets.pointerEnabled);
    EXPECT_FALSE(host.macOnWiFi);
    EXPECT_FALSE(session.retextGeometry(TextSizePreference::spacious).has_value());
    EXPECT_EQ(session.deviceID(), "known");

    // A refusal before the leave does not count towards the notice after the next admission.
    session.admit(phone("known"));
    // The rate inputs noted before the leave are gone, and admitting the same phone again does not
    // bring them back.
    EXPECT_FALSE(session.rateInputs().has_value());
    session.noteBusyRefusal("198.51.100.2", false);
    // If the refusal from before the leave still counted, this one would be the second and raise
    // the notice. It takes one more, below.
    EXPECT_FALSE(host.liveValues.otherReceiverWaitingAt.has_value());
    session.noteBusyRefusal("198.51.100.2", false);
    EXPECT_EQ(host.liveValues.otherReceiverHost, "198.51.100.2");

    // Unlike leave, which keeps the peer for comparison with the next one, end forgets it.
    session.end();
    EXPECT_FALSE(session.peer().has_value());
}

// The id stays in the host's set throughout, so the false after the leave comes from the phone's
// absence and not from a removed mark.
TEST_F(ReceiverSessionTest, ViewOnlyHoldsOnlyWhileTheMarkedPhoneIsPresent) {
    host.viewOnly = {"known"};
    session.admit(phone("known"));
    EXPECT_TRUE(session.isViewOnly());
    EXPECT_TRUE(host.liveValues.receiverViewOnly);
    EXPECT_EQ(session.pointerState(), PointerInputState::off);
    EXPECT_FALSE(host.targets.pointerEnabled);

    session.leave("bye");
    EXPECT_FALSE(session.isViewOnly());
    session.admit(phone("other"));
    EXPECT_FALSE(session.isViewOnly());
    EXPECT_TRUE(host.targets.pointerEnabled);
}

TEST_F(ReceiverSessionTest,
       AWakeGoesOnlyToAPresentPhoneWhileTheScreensSleepAtMostEveryFiveSeconds) {
    session.wakeDisplay();
    EXPECT_EQ(host.wakes, 0) << "no phone";

    session.admit(phone("known"));
    session.wakeDisplay();
    EXPECT_EQ(host.wakes, 0) << "the screens are awake";

    host.paused = {std::string(PauseReasons::screensSleep)};
    host.pointerOn = false;
    session.wakeDisplay();
    EXPECT_EQ(host.wakes, 0) << "the phone's pointer is off";

    host.pointerOn = true;
    session.wakeDisplay();
    // The three refused requests above used up nothing of the limit, as this one passes without
    // the clock having moved.
    EXPECT_EQ(host.wakes, 1);
    nowNs += 4 * second;
    session.wakeDisplay();
    EXPECT_EQ(host.wakes, 1) << "limited";
    // Five seconds after the admitted wake but only one after the limited attempt: refusals do not
    // extend the wait.
    nowNs += second;
    session.wakeDisplay();
    EXPECT_EQ(host.wakes, 2);

    // A higher pause reason than the screens' sleep is shown instead: no wake.
    nowNs += 10 * second;
    host.paused.insert(std::string(PauseReasons::systemSleep));
    session.wakeDisplay();
    EXPECT_EQ(host.wakes, 2);
}

TEST_F(ReceiverSessionTest, InputTargetsFollowPauseCaptureFailureAndViewOnly) {
    session.admit(phone("known"));
    ASSERT_EQ(host.targets, (InputTargets{42, true, true}));
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing and get the host
        // as an argument.
        void (*change)(RecordingHost&);
        InputTargets targets;
    };
    // Each change but the last turns both inputs off and keeps the target 42. A missing chain
    // takes away the target only; the two switches stay on.
    const std::vector<Case> cases = {
        {"paused",
         [](RecordingHost& h) { h.paused = {std::string(PauseReasons::macUser)}; },
         {42, false, false}},
        {"capture failed",
         [](RecordingHost& h) { h.chainFacts.captureFailed = true; },
         {42, false, false}},
        {"view-only", [](RecordingHost& h) { h.viewOnly = {"known"}; }, {42, false, false}},
        {"paused for the session",
         [](RecordingHost& h) { h.liveValues.pointerPausedForSession = true; },
         {42, false, false}},
        {"no chain yet", [](RecordingHost& h) { h.chainFacts = {}; }, {std::nullopt, true, true}},
    };
    for (const auto& c : cases) {
        RecordingHost changed = host;
        c.change(changed);
        // Swaps contents, not objects: the session still refers to the same host, which now holds
        // the changed state while the original waits in the local copy.
        std::swap(host, changed);
        session.updateInputTargets();
        EXPECT_EQ(host.targets, c.targets) << c.name;
        std::swap(host, changed);
        // Computed again from the restored state, to show that the session keeps nothing of the
        // case that would hold the inputs off.
        session.updateInputTargets();
        EXPECT_EQ(host.targets, (InputTargets{42, true, true})) << c.name << ", undone";
    }
}

}  // namespace
}  // namespace duvela::receiver_session_test
