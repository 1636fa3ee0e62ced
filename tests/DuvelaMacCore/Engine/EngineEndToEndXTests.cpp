// The engine end to end, all real but the phone: under an embedded X server the engine makes its
// virtual display, captures it, encodes and sends it through its stream server on loopback to the
// phone simulator, which holds a link key the engine knows. The test decodes what the phone gets,
// drops and reconnects the phone, lets the linger run out, disconnects as the user, breaks the
// capture, occupies the fixed port and stops the engine at every moment, checking the X server,
// /proc and the run log. These run in real time: each wait is bounded and waits for a state, and
// the linger time is 2 s.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/MacFeatures.h"
#include "DuvelaProtocol/FramePayload.h"
#include "DuvelaProtocol/PauseMessage.h"
#include "DuvelaProtocol/ProtocolFeature.h"
#include "Platform/Capture/LinuxCaptureService.h"
#include "Platform/Codec/NalUnits.h"
#include "Platform/Input/LinuxXInputService.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "tests/DuvelaMacCore/Engine/EngineXRig.h"
#include "tests/DuvelaMacCore/Transport/PatternPainter.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/VideoDecoding.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/phone/PhoneSimulator.h"

// Last: its macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace duvela {
namespace {

using namespace std::chrono_literals;
using testing::BreakableCapture;
using testing::eventually;
using testing::openSockets;
using testing::PhoneSimulator;

// An X client that fills a rectangle of the root window with one colour until it is destroyed.
class ColourWindow {
  public:
    ColourWindow(const std::string& displayName, PixelRect where, unsigned long rgb) {
        dpy_ = XOpenDisplay(displayName.c_str());
        if (!dpy_) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = rgb;
        const int screen = DefaultScreen(dpy_);
        window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), static_cast<int>(where.x),
                                static_cast<int>(where.y), static_cast<unsigned>(where.width),
                                static_cast<unsigned>(where.height), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
    }
    ~ColourWindow() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    ColourWindow(const ColourWindow&) = delete;
    ColourWindow& operator=(const ColourWindow&) = delete;
    bool ok() const { return dpy_ != nullptr; }

  private:
    Display* dpy_ = nullptr;
    Window window_ = 0;
};

// What the phone does with each frame: parameter sets first, then the frame's units with start
// codes, into one decoder.
std::vector<std::optional<testing::DecodedPicture>> decodeFrames(
    const std::vector<AssembledFrame>& frames, bool hevc) {
    testing::AnnexBDecoder decoder(hevc);
    std::vector<std::optional<testing::DecodedPicture>> pictures;
    for (const auto& f : frames) {
        if (f.flags.streamIndex() != 0) continue;
        auto payload =
            FramePayload::decode(f.payload, f.flags.contains(PacketFlags::parameterSets));
        std::optional<testing::DecodedPicture> picture;
        if (payload) {
            Bytes annexB;
            for (const auto& set : payload->parameterSets.value_or(std::vector<Bytes>{})) {
                annexB.insert(annexB.end(), {0, 0, 0, 1});
                annexB.insert(annexB.end(), set.begin(), set.end());
            }
            if (auto units = platform::NalUnits::lengthPrefixedToAnnexB(payload->frame)) {
                annexB.insert(annexB.end(), units->begin(), units->end());
                picture = decoder.decode(annexB);
            }
        }
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

// The threads of this process whose name begins with `prefix`.
int threadsNamed(std::string_view prefix) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix)) ++found;
    }
    return found;
}

class EngineEndToEndX : public testing::EngineXRig {};

TEST_P(EngineEndToEndX, ThePhoneSeesTheDesktopKeepsItsDisplayThroughADropAndLetsItGoAfterward) {
    startEngine();
    auto first = connectPhone(phone);
    ASSERT_TRUE(first->observed().streamConfig);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    // The features in their order, the server's proof last.
    auto features = MacFeatures::forStreamConfig(false, true);
    features.push_back("macProof");
    EXPECT_EQ(first->observed().streamConfig->features, features);
    EXPECT_EQ(first->observed().streamConfig->width, 800);
    EXPECT_EQ(first->observed().streamConfig->height, 600);
    EXPECT_TRUE(virtualDisplayListed()) << monitors();

    // A moving picture on the left half of the virtual display and a green window on its right
    // half: the green reaches the phone's decoded picture.
    const auto id = onMain([&] { return engine->virtualDisplayID(); });
    ASSERT_TRUE(id);
    const auto pixels = onMain([&] { return x->facts(*id); })->pixelBounds;
    const PixelRect left{pixels.x, pixels.y, pixels.width / 2, pixels.height};
    const PixelRect right{pixels.x + pixels.width / 2, pixels.y, pixels.width / 2, pixels.height};
    testing::PatternPainter painter(server->displayName(), static_cast<int>(left.x),
                                    static_cast<int>(left.y), static_cast<int>(left.width),
                                    static_cast<int>(left.height), 30);
    ColourWindow green(server->displayName(), right, 0x00C800);
    ASSERT_TRUE(green.ok());
    ASSERT_TRUE(first->waitUntil([](const auto& o) { return o.frames.size() >= 30; }, 60s))
        << first->observed().frames.size();
    painter.stop();
    const auto pictures = decodeFrames(first->observed().frames, false);
    ASSERT_GE(pictures.size(), 30u);
    ASSERT_TRUE(pictures.front());
    EXPECT_TRUE(pictures.front()->keyFrame);
    int decoded = 0;
    for (const auto& p : pictures) decoded += p ? 1 : 0;
    EXPECT_GE(decoded, 30);
    const auto& last = *pictures.back();
    const auto centre = last.yuvAt(last.width * 3 / 4, last.height / 2);
    ASSERT_TRUE(centre);
    // Green: both colour differences well below their neutral 128.
    EXPECT_LT((*centre)[1], 100) << (*centre)[0] << " " << (*centre)[1] << " " << (*centre)[2];
    EXPECT_LT((*centre)[2], 100) << (*centre)[0] << " " << (*centre)[1] << " " << (*centre)[2];

    // The phone drops: the engine lingers and the same chain serves it again.
    first->close();
    ASSERT_TRUE(phaseBecomes(PhaseKind::lingering));
    auto again = connectPhone(phone);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    EXPECT_EQ(count("engine_chain_ready"), 1u);
    EXPECT_TRUE(again->waitUntil([](const auto& o) { return !o.frames.empty(); }, 30s));

    // Dropped again and left: the linger runs out and the display goes.
    again->close();
    ASSERT_TRUE(phaseBecomes(PhaseKind::lingering));
    ASSERT_TRUE(phaseBecomes(PhaseKind::listening, 30s));
    const auto removed = testing::logLines(*logger, "engine_chain_removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["reason"], "linger_expired");
    EXPECT_FALSE(virtualDisplayListed()) << monitors();
}

// Waits, within a bound, for a key frame the phone decodes whose picture `wanted` accepts.
template <class Wanted>
bool decodesKeyPicture(PhoneSimulator& simulator, Wanted wanted) {
    std::size_t seen = 0;
    for (int round = 0; round < 100; ++round) {
        if (!simulator.waitUntil([&](const auto& o) { return o.frames.size() > seen; }, 30s))
            return false;
        const auto frames = simulator.observed().frames;
        seen = frames.size();
        for (const auto& p : decodeFrames(frames, false))
            if (p && p->keyFrame && wanted(*p)) return true;
    }
    return false;
}

TEST_P(EngineEndToEndX, APhoneThatConnectsToAStillDesktopSeesItsPictureAtOnce) {
    // A window larger than any screen is there before the engine starts: the virtual display shows
    // it from the moment it appears, and nothing draws on it afterwards.
    ColourWindow green(server->displayName(), PixelRect{0, 0, 8192, 8192}, 0x00C800);
    ASSERT_TRUE(green.ok());
    startEngine();
    auto first = connectPhone(phone);
    ASSERT_TRUE(first->observed().streamConfig);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    const auto id = onMain([&] { return engine->virtualDisplayID(); });
    ASSERT_TRUE(id);
    // Green: both colour differences well below their neutral 128 (away from the middle, where
    // the pointer may be).
    auto isGreen = [](const testing::DecodedPicture& p) {
        const auto yuv = p.yuvAt(p.width * 3 / 4, p.height / 4);
        return yuv && (*yuv)[1] < 100 && (*yuv)[2] < 100;
    };
    EXPECT_TRUE(decodesKeyPicture(*first, isGreen));

    // A small change the encoder sends as a difference, after which nothing moves: the last
    // frame the pipeline holds cannot be decoded on its own.
    const auto pixels = onMain([&] { return x->facts(*id); })->pixelBounds;
    const auto before = first->observed().frames.size();
    ColourWindow mark(server->displayName(), PixelRect{pixels.x, pixels.y, 16, 16}, 0xC80000);
    ASSERT_TRUE(mark.ok());
    ASSERT_TRUE(first->waitUntil([&](const auto& o) { return o.frames.size() > before; }, 30s));

    // Back within the linger to the kept chain: the screen has not changed since.
    first->close();
    ASSERT_TRUE(phaseBecomes(PhaseKind::lingering));
    auto again = connectPhone(phone);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    EXPECT_EQ(count("engine_chain_ready"), 1u);
    EXPECT_TRUE(decodesKeyPicture(*again, isGreen));
}

TEST_P(EngineEndToEndX, TheUserDisconnectAndABrokenCaptureAreHandledAsTheUserExpects) {
    startEngine();
    // A phone that cannot be told why: kept out for a minute after the user's disconnect.
    auto old = phone;
    std::erase(old.features, std::string(ProtocolFeature::macDisconnect));
    auto first = connectPhone(old);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    onMain([&] { engine->disconnectByUser(); });
    ASSERT_TRUE(phaseBecomes(PhaseKind::listening));
    ASSERT_TRUE(eventually([&] { return count("engine_chain_removed") == 1; }));
    EXPECT_EQ(testing::logLines(*logger, "engine_chain_removed")[0]["reason"], "user_disconnect");
    EXPECT_FALSE(virtualDisplayListed()) << monitors();
    auto refused = connectPhone(old);
    EXPECT_FALSE(refused->observed().streamConfig.has_value());
    EXPECT_EQ(phaseKind(), PhaseKind::listening);

    // Another phone streams; its capture stops and cannot start again.
    PhoneSimulator::Identity second;
    second.deviceID = "PHONE-TWO";
    second.linkSecret = Bytes(32, 0x33);
    options.linkSecrets.push_back(second.linkSecret);
    stopEngine();
    engine.reset();
    options.deviceVerifier = [second](const std::string& device) {
        return device == second.deviceID ? StreamServer::DeviceLookup::known(second.linkSecret)
                                         : StreamServer::DeviceLookup::unknown();
    };
    startEngine();
    auto streaming = connectPhone(second);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    capture->failStarts = true;
    capture->lastStream()->reportStop({"test", 9, "the stream stopped"});
    ASSERT_TRUE(eventually([&] { return count("engine_capture_stopped") == 1; }));
    ASSERT_TRUE(eventually([&] { return count("capture_restart") >= 3; }, 30s));
    ASSERT_TRUE(eventually([&] {
        return onMain([&] { return peek(*engine).pausedReasons().contains("captureStopped"); });
    }));
    const auto restarts = testing::logLines(*logger, "capture_restart");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(restarts[i]["attempt"], i + 1);
        EXPECT_EQ(restarts[i]["outcome"], "failed");
    }
    // About 2 s apart on the log's own clock.
    const double gap = restarts[2]["mono_s"].get<double>() - restarts[1]["mono_s"].get<double>();
    EXPECT_GT(gap, 1.5);
    EXPECT_LT(gap, 4.0);
    EXPECT_TRUE(streaming->waitUntil([](const PhoneSimulator::Observed& o) {
        for (const auto& m : o.messages)
            if (auto* p = m.payloadIf<PauseMessage>(); p && p->reason == "captureStopped")
                return true;
        return false;
    }));

    // The capture works again: the stream resumes. The count is taken while the stream is still
    // paused: the key frame of the resume may arrive before the resume is seen, and a still
    // screen sends nothing after it.
    const auto before = streaming->observed().frames.size();
    capture->failStarts = false;
    ASSERT_TRUE(eventually(
        [&] {
            return onMain(
                [&] { return !peek(*engine).pausedReasons().contains("captureStopped"); });
        },
        30s));
    EXPECT_TRUE(streaming->waitUntil([&](const auto& o) { return o.frames.size() > before; }, 30s));
}

TEST_P(EngineEndToEndX, ABusyFixedPortFallsBackOnceAndAStopAtAnyMomentLeavesNothingBehind) {
    // Occupy a port on every address, as another program would.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t busy = ntohs(address.sin_port);
    options.tcpPort = busy;
    options.udpPort = busy;
    socketsBefore = openSockets();

    startEngine();
    ASSERT_TRUE(eventually([&] { return count("engine_port_fallback") == 1; }));
    ASSERT_TRUE(eventually([&] { return port() && *port() != busy; }));
    EXPECT_EQ(phaseKind(), PhaseKind::listening);

    // A stop while the chain is being built, while it streams and while it lingers.
    enum class Moment { building, streaming, lingering };
    for (auto moment : {Moment::building, Moment::streaming, Moment::lingering}) {
        SCOPED_TRACE(static_cast<int>(moment));
        if (!engine) startEngine();
        auto simulator = connectPhone(phone, moment != Moment::building);
        if (moment == Moment::building) {
            ASSERT_TRUE(phaseBecomes(PhaseKind::preparing));
        } else {
            ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
            // Something moves on the display, so that frames follow.
            const auto pixels =
                onMain([&] { return x->facts(*engine->virtualDisplayID()); })->pixelBounds;
            testing::PatternPainter painter(
                server->displayName(), static_cast<int>(pixels.x), static_cast<int>(pixels.y),
                static_cast<int>(pixels.width), static_cast<int>(pixels.height), 30);
            ASSERT_TRUE(simulator->waitUntil([](const auto& o) { return !o.frames.empty(); }, 30s));
        }
        if (moment == Moment::lingering) {
            // The encoder is rebuilt just before the phone leaves: the new encoder's threads
            // start on the capture queue.
            const auto swaps = count("encoder_swapped");
            onMain([&] { engine->setQuality(StreamQuality::high, SettingsCause::user); });
            ASSERT_TRUE(eventually([&] { return count("encoder_swapped") > swaps; }));
            simulator->close();
            ASSERT_TRUE(phaseBecomes(PhaseKind::lingering));
        }
        stopEngine();
        EXPECT_EQ(phaseKind(), PhaseKind::stopped);
        EXPECT_TRUE(simulator->waitUntil([](const auto& o) { return o.controlEnded; }));
        simulator.reset();
        engine.reset();
        {
            std::lock_guard lock(phonesMutex);
            phones.clear();
        }
        EXPECT_FALSE(virtualDisplayListed()) << monitors();
        // The capture queue's thread, and the threads an encoder rebuilt on that queue started
        // (they carry its name), end once the last task holding the encoder has run: the
        // encoder finishes its frames after the stop, without the stop waiting for it.
        EXPECT_TRUE(eventually([] { return threadsNamed("duvela.capture") == 0; }, 10s))
            << threadsNamed("duvela.capture") << " threads";
        EXPECT_TRUE(eventually([&] { return openSockets() <= socketsBefore; }))
            << openSockets() << " sockets, " << socketsBefore << " before";
    }
    ::close(blocker);
}

// The x offset xrandr lists for the monitor whose size entry begins with `widthPrefix` (" 800/"
// for the virtual display), or for the first other monitor when `other` is set.
std::optional<long> monitorX(const std::string& listing, std::string_view widthPrefix, bool other) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto plus = line.find("x");
        if (plus == std::string::npos || line.find('/') == std::string::npos) continue;
        const bool matches = line.find(widthPrefix) != std::string::npos;
        if (matches == other) continue;
        // "<w>/<mm>x<h>/<mm>+<x>+<y>"
        const auto offset = line.find('+', line.find('/'));
        if (offset == std::string::npos) continue;
        return std::strtol(line.c_str() + offset + 1, nullptr, 10);
    }
    return std::nullopt;
}

TEST_P(EngineEndToEndX, APhoneAskingForTheLeftSideGetsTheVirtualDisplayLeftOfTheMainOne) {
    startEngine();
    auto watcher = connectPhone(phone);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    ASSERT_TRUE(virtualDisplayListed()) << monitors();
    const auto before = monitors();
    ASSERT_GT(monitorX(before, " 800/", false).value_or(-1),
              monitorX(before, " 800/", true).value_or(0))
        << before;

    // The machine stands on the phone's right: the display goes to the left of the main one.
    SessionSettingsMessage side;
    side.macSide = MacSide::right;
    watcher->send(ControlMessage::sessionSettings(side));
    ASSERT_TRUE(eventually([&] { return count("display_placed") >= 1; }));
    const auto placed = testing::logLines(*logger, "display_placed")[0];
    EXPECT_EQ(placed["placement"], "left");
    EXPECT_EQ(placed["status"], 0);
    const auto listing = monitors();
    const auto virtualX = monitorX(listing, " 800/", false);
    const auto mainX = monitorX(listing, " 800/", true);
    ASSERT_TRUE(virtualX && mainX) << listing;
    EXPECT_LT(*virtualX, *mainX) << listing;
}

INSTANTIATE_TEST_SUITE_P(Servers, EngineEndToEndX, ::testing::ValuesIn(testing::installedXKinds()),
                         testing::xKindTestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineEndToEndX);

}  // namespace
}  // namespace duvela
