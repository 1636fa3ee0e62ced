// The `duvela` program run as a user's session would run it, in a home of the test's own: a stop
// signal during a start-up that waits on something slow, the clearing of a display that a killed
// copy left on the X server, a phone paired from the code on the program's screen, a phone's
// touches and typing reaching the desktop with nothing stored about input, the same under a window
// manager with the keyboard map left alone, a paired phone that survives every damaged settings
// file, the loss of the X server while a phone watches, and the version it tells phones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "DuvelaProtocol/AppVersionText.h"
#include "DuvelaProtocol/DuvelaProtocolInfo.h"
#include "DuvelaProtocol/PairingTicket.h"
#include "Platform/Net/Connection.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "app/HostVersion.h"
#include "tests/app/PairedPhoneHome.h"
#include "tests/app/ProgramRun.h"
#include "tests/app/XWindows.h"
#include "tests/support/AccessibilityBus.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/KilledDisplayOwner.h"
#include "tests/support/Openbox.h"
#include "tests/support/PairingClient.h"
#include "tests/support/PrivateSecretService.h"
#include "tests/support/StandInProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XInputRecorder.h"
#include "tests/support/XKeymapWatcher.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/XTrayHost.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela {
namespace {

using Clock = std::chrono::steady_clock;
using duvela::testing::runXTool;
using testing::Program;
using testing::served;
using testing::streaming;

// A Unix socket that accepts connections and never answers them, as a hung server does.
class SilentListener {
  public:
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() {
        if (client_ >= 0) close(client_);
        if (listener_ >= 0) close(listener_);
    }
    // Whether a client connected within `limit`.
    bool awaitClient(std::chrono::milliseconds limit) {
        pollfd pfd{listener_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }

  protected:
    SilentListener() = default;
    // Listens on `name`, in the abstract namespace when `abstract`.
    bool listenOn(const std::string& name, bool abstract) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0;
        if (fd < 0 || name.size() + offset >= sizeof address.sun_path) {
            if (fd >= 0) close(fd);
            return false;
        }
        std::copy(name.begin(), name.end(), address.sun_path + offset);
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
            close(fd);
            return false;
        }
        listener_ = fd;
        return true;
    }

  private:
    int listener_ = -1;
    int client_ = -1;
};

// A display that never answers, as a hung X server does.
class SilentXServer : public SilentListener {
  public:
    SilentXServer() {
        for (int number = 7000 + getpid() % 1000, tries = 0; tries < 200 && display_.empty();
             ++number, ++tries)
            // The abstract name that X clients on Linux try first.
            if (listenOn("/tmp/.X11-unix/X" + std::to_string(number), true))
                display_ = ":" + std::to_string(number);
    }
    const std::string& display() const { return display_; }

  private:
    std::string display_;
};

// A session bus that never answers, as a bus stuck behind a hung keyring does.
class SilentBus : public SilentListener {
  public:
    explicit SilentBus(const std::filesystem::path& path) {
        if (listenOn(path.string(), false)) address_ = "unix:path=" + path.string();
    }
    const std::string& address() const { return address_; }

  private:
    std::string address_;
};

TEST(DuvelaProgram, AStopSignalEndsAStartUpThatWaitsOnAnXServerThatNeverAnswers) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        testing::TemporaryDirectory home;
        SilentXServer silent;
        ASSERT_FALSE(silent.display().empty());
        Program program(home.path(), silent.display());
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(silent.awaitClient(std::chrono::seconds(60)));
        // Still waiting for the server's answer.
        ASSERT_FALSE(program.waitFor(std::chrono::milliseconds(0)));

        program.signal(number);
        // The step under way never ends by itself: only the program's own bound on it (a
        // fraction of a second by its clock) ends the run. The wait is a guard against a hang
        // that a loaded machine's slow exit cannot reach.
        const auto status = program.waitFor(std::chrono::seconds(60));
        ASSERT_TRUE(status) << "still running a minute after the signal";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_NE(program.errors().find("duvela: stopped"), std::string::npos) << program.errors();
    }
}

class DuvelaProgramOnX : public duvela::testing::XServerTest {};

TEST_P(DuvelaProgramOnX, ADisplayThatAKilledCopyLeftIsRemovedAtStartAndLogged) {
    testing::TemporaryDirectory home;
    const auto left = testing::leaveDisplayOfKilledCopy(server->displayName(), "Duvela left");
    ASSERT_TRUE(left);

    // Nothing is paired: the application waits for a pairing, the desktop cleared first.
    Program program(home.path(), server->displayName());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.await([&] { return !Program::logLines(home.path(), "run_start").empty(); },
                              std::chrono::seconds(60)))
        << program.errors();
    program.signal(SIGTERM);
    const auto status = program.waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    const auto monitors = runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    EXPECT_NE(monitors.find("Monitors: 1"), std::string::npos) << monitors;
    std::vector<nlohmann::json> removed;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(home.path() / "state" / "duvela")) {
        std::ifstream in(entry.path());
        for (std::string line; entry.is_regular_file() && std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == "display_abandoned_removed")
                removed.push_back(j);
        }
    }
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["display"], *left);
    EXPECT_EQ(removed[0]["name"], "Duvela left");
}

// The paired phones are read from the keyring before anything listens: a stop asked for while
// the keyring does not answer still ends the program within a second.
TEST_P(DuvelaProgramOnX, AStopSignalEndsAStartUpThatWaitsOnTheKeyring) {
    testing::TemporaryDirectory home;
    SilentBus bus(home.path() / "bus");
    ASSERT_FALSE(bus.address().empty());
    Program program(home.path(), server->displayName(), bus.address());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(bus.awaitClient(std::chrono::seconds(60))) << program.errors();
    ASSERT_FALSE(program.waitFor(std::chrono::milliseconds(0)));

    program.signal(SIGTERM);
    // As above: only the program's bound on the step ends it; the wait guards against a hang.
    const auto status = program.waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running a minute after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(program.errors().find("duvela: stopped"), std::string::npos) << program.errors();
}

// The virtual display's root rectangle in pixels: the monitor xrandr lists beside the main one.
// A phone that dials the port the program says it listens on.
std::shared_ptr<testing::PhoneSimulator> phoneDialing(const Program& program,
                                                      const testing::PhoneSimulator::Identity& who,
                                                      std::shared_ptr<platform::Queue> queue) {
    // The listener's newest port: a restart of the listener may have moved it off the first one
    // when the asked port was taken.
    const auto errors = program.errors();
    const auto port = std::stoi(errors.substr(errors.rfind("listening on port ") + 18));
    return testing::PhoneSimulator::make(
        who, {std::move(queue), platform::systemConnectionFactory(), "127.0.0.1",
              static_cast<std::uint16_t>(port)});
}

std::optional<std::array<int, 4>> virtualMonitor(const std::string& display) {
    // Lines such as " 1: +DUVELA-1 800/150x600/94+1440+0  DUVELA-1", after a "Monitors: 2" line.
    std::istringstream listed(runXTool(display, {"xrandr", "--listmonitors"}));
    std::vector<std::array<int, 4>> found;
    for (std::string line; std::getline(listed, line);) {
        int w = 0, h = 0, x = 0, y = 0;
        const auto at = line.find_first_of("0123456789", line.find(' ', line.find(':') + 2));
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "%d/%*dx%d/%*d+%d+%d", &w, &h, &x, &y) == 4)
            found.push_back({x, y, w, h});
    }
    if (found.size() != 2) return std::nullopt;
    return found[1];
}

// Nothing about input is stored: touch and typing are on, as a person who never opened the
// settings expects. A phone paired through the keyring taps a window on its display and types
// into it once a window manager names that window active.
TEST_P(DuvelaProgramOnX, APhonesTapAndTypingReachTheDesktopWithNothingStoredAboutInput) {
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    testing::TemporaryDirectory home;
    testing::PhoneSimulator::Identity phone;
    ASSERT_TRUE(testing::storePairedPhone(home.path(), phone));
    const auto cleanUp = [&] { testing::forgetPairedPhone(phone); };

    // The welcome would hold back the accepting a returning user has.
    Program program(home.path(), server->displayName(),
                    {.arguments = {"--no-welcome"},
                     .sessionBus = std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"))});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.awaitError("listening on port", std::chrono::seconds(60)))
        << program.errors();
    auto queue = platform::AsioSerialQueue::create("test.phone");
    auto simulator = phoneDialing(program, phone, queue);
    ASSERT_TRUE(streaming(*simulator)) << program.errors();

    const auto monitor = virtualMonitor(server->displayName());
    ASSERT_TRUE(monitor) << runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    const auto [mx, my, mw, mh] = *monitor;
    testing::StandInProcess owner;
    testing::XInputRecorder window(server->displayName(), mx, my, mw, mh, "Recorder");
    ASSERT_TRUE(window.ok());

    // A tap in the middle of the phone's screen presses and lets go at the middle of the display.
    PointerEventMessage tap;
    tap.kind = PointerEventMessage::Kind::click;
    tap.x = 0.5;
    tap.y = 0.5;
    simulator->send(ControlMessage::pointer(tap));
    ASSERT_TRUE(window.waitFor([&] { return window.buttons().size() >= 2; })) << program.errors();
    const auto buttons = window.buttons();
    for (const auto& button : buttons) {
        EXPECT_EQ(button.button, 1u);
        EXPECT_NEAR(button.rootX, mx + mw / 2, 2);
        EXPECT_NEAR(button.rootY, my + mh / 2, 2);
    }
    EXPECT_TRUE(buttons[0].press);
    EXPECT_FALSE(buttons[1].press);

    // The window manager names the window active; typing then lands in it. Right after a change
    // of the front window the program holds typing back (the phone is told), so the phone types
    // again until it is posted, as its user would.
    window.activate(owner.pid());
    const auto resultFor = [](const testing::PhoneSimulator::Observed& seen,
                              std::uint32_t id) -> std::optional<std::string> {
        for (const auto& m : seen.messages)
            if (const auto* r = m.payloadIf<KeyboardResultMessage>(); r && r->id == id)
                return r->outcome;
        return std::nullopt;
    };
    std::optional<std::string> outcome;
    const auto typingDeadline = Clock::now() + std::chrono::seconds(60);
    for (std::uint32_t id = 1; outcome != "posted" && Clock::now() < typingDeadline; ++id) {
        if (id > 1) poll(nullptr, 0, 50);
        auto typing = KeyboardInputMessage::typing("héllo 日本");
        typing.id = id;
        simulator->send(ControlMessage::keyboard(typing));
        ASSERT_TRUE(simulator->waitUntil([&](const auto& seen) {
            return resultFor(seen, id).has_value();
        })) << program.errors();
        outcome = resultFor(simulator->observed(), id);
        ASSERT_TRUE(outcome == "posted" || outcome == "frontChanged") << *outcome;
    }
    EXPECT_EQ(outcome, "posted");
    EXPECT_TRUE(window.waitFor([&] { return window.text() == "héllo 日本"; })) << window.text();

    program.signal(SIGTERM);
    const auto status = program.waitFor(std::chrono::seconds(60));
    cleanUp();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n"
                                                                 << program.errors();
}

// Under a window manager that reloads its keymap for every change of the keyboard map: a start and
// quit of the program with no phone typing leaves the map untouched; a window opened right after
// the launch is mapped and active at once; a phone's tap focuses a window on its display and its
// typing, keys of the keymap and characters that have none, lands there; the map is as it was once
// the program is gone.
TEST_P(DuvelaProgramOnX,
       UnderAWindowManagerTheKeymapIsLeftAloneAndAPhonesTypingLandsWhereItTapped) {
    using testing::Openbox;
    if (!Openbox::installed()) GTEST_SKIP() << "openbox is not installed (scripts/setup-deps)";
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    testing::TemporaryDirectory home;
    testing::PhoneSimulator::Identity phone;
    ASSERT_TRUE(testing::storePairedPhone(home.path(), phone));
    struct CleanUp {
        const testing::PhoneSimulator::Identity& phone;
        ~CleanUp() { testing::forgetPairedPhone(phone); }
    } cleanUp{phone};

    Openbox openbox(server->displayName(), home.path());
    ASSERT_TRUE(openbox.managing());
    testing::KeymapWatcher watcher(server->displayName());
    ASSERT_TRUE(watcher.ok());
    const auto keymap = watcher.keymap();
    watcher.notifications();
    const Program::Options options{
        .arguments = {"--no-welcome"},
        .sessionBus = std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"))};
    const auto quit = [](Program& program) {
        program.signal(SIGTERM);
        const auto status = program.waitFor(std::chrono::seconds(60));
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n"
                                                                     << program.errors();
    };

    // Started and quit with no phone: the keymap is not touched.
    {
        Program program(home.path(), server->displayName(), options);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.awaitError("listening on port", std::chrono::seconds(60)))
            << program.errors();
        quit(program);
    }
    EXPECT_EQ(watcher.notifications().all, 0);

    Program program(home.path(), server->displayName(), options);
    ASSERT_TRUE(program.started());
    // A window opened right after the launch is mapped and made active at once.
    const auto opening = Clock::now();
    testing::XInputRecorder window(server->displayName(), 100, 100, 400, 300, "Recorder", true);
    ASSERT_TRUE(window.ok());
    ASSERT_TRUE(window.waitFor([&] { return openbox.activeWindow() == window.window(); }));
    // What held the window back was the window manager reloading its keymap for every remap,
    // which the count of notifications above rules out; the time is recorded, not asserted, so
    // that a loaded machine cannot fail the test.
    RecordProperty(
        "window_active_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opening).count()));

    ASSERT_TRUE(program.awaitError("listening on port", std::chrono::seconds(60)))
        << program.errors();
    auto queue = platform::AsioSerialQueue::create("test.phone");
    auto simulator = phoneDialing(program, phone, queue);
    ASSERT_TRUE(streaming(*simulator)) << program.errors();

    // The window goes to the phone's display, owned by another application; another window on
    // the main display takes the focus meanwhile.
    const auto monitor = virtualMonitor(server->displayName());
    ASSERT_TRUE(monitor) << runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    const auto [mx, my, mw, mh] = *monitor;
    testing::StandInProcess owner;
    openbox.setOwner(window.window(), owner.pid());
    openbox.move(window.window(), mx, my, mw, mh);
    ASSERT_TRUE(window.waitFor([&] {
        const auto [x, y] = openbox.origin(window.window());
        return x >= mx && x < mx + mw && y >= my && y < my + mh;
    }));
    testing::XInputRecorder other(server->displayName(), 200, 200, 300, 200, "Other", true);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.waitFor([&] { return openbox.activeWindow() == other.window(); }));

    // The phone's tap in the middle of its screen focuses the window there.
    PointerEventMessage tap;
    tap.kind = PointerEventMessage::Kind::click;
    tap.x = 0.5;
    tap.y = 0.5;
    simulator->send(ControlMessage::pointer(tap));
    ASSERT_TRUE(window.waitFor([&] { return window.buttons().size() >= 2; })) << program.errors();
    EXPECT_TRUE(window.waitFor([&] { return openbox.activeWindow() == window.window(); }));

    // Right after a change of the front window the program holds typing back (the phone is
    // told), so the phone types again until it is posted, as its user would.
    const auto resultFor = [](const testing::PhoneSimulator::Observed& seen,
                              std::uint32_t id) -> std::optional<std::string> {
        for (const auto& m : seen.messages)
            if (const auto* r = m.payloadIf<KeyboardResultMessage>(); r && r->id == id)
                return r->outcome;
        return std::nullopt;
    };
    std::uint32_t id = 0;
    const auto type = [&](KeyboardInputMessage message) {
        std::optional<std::string> outcome;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (outcome != "posted" && Clock::now() < deadline) {
            if (outcome) poll(nullptr, 0, 50);
            message.id = ++id;
            simulator->send(ControlMessage::keyboard(message));
            ASSERT_TRUE(simulator->waitUntil([&](const auto& seen) {
                return resultFor(seen, id).has_value();
            })) << program.errors();
            outcome = resultFor(simulator->observed(), id);
            ASSERT_TRUE(outcome == "posted" || outcome == "frontChanged") << *outcome;
        }
        EXPECT_EQ(outcome, "posted");
    };
    type(KeyboardInputMessage::typing("abc"));
    type(KeyboardInputMessage::pressing(KeyboardInputMessage::Key::returnKey));
    type(KeyboardInputMessage::typing("é€"));
    EXPECT_TRUE(window.waitFor([&] { return window.text() == "abcé€"; })) << window.text();
    EXPECT_EQ(window.keys(), (std::vector<KeySym>{XK_Return}));
    EXPECT_EQ(other.text(), "");

    simulator->close();
    quit(program);
    EXPECT_EQ(watcher.keymap(), keymap);
}

// A first run with nothing paired: a click on the program's icon in the desktop's tray opens the
// panel, which goes to its pairing pane; a capture of the screen, read as a camera reads it, gives
// the ticket a phone pairs with; the program keeps the phone (its secret in the keyring, the phone
// in the settings) and the phone then streams with that secret.
TEST_P(DuvelaProgramOnX, APhonePairsWithTheCodeOnTheScreenAndThenStreams) {
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    testing::TemporaryDirectory home;
    // The tray at the top right, as on a desktop's top bar.
    testing::XTrayHost tray(server->displayName(), 1400, 0);
    ASSERT_TRUE(tray.ok());
    Program program(home.path(), server->displayName(),
                    {.arguments = {"--no-welcome"},
                     .sessionBus = std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")),
                     .environment = {"DUVELA_TEST_OPEN_PAIRING=1"}});
    ASSERT_TRUE(program.awaitError("listening on port", std::chrono::seconds(60)))
        << program.errors();
    // The listener's newest port: a restart of the listener may have moved it off the first one
    // when the asked port was taken.
    const auto errors = program.errors();
    const auto port = std::stoi(errors.substr(errors.rfind("listening on port ") + 18));

    ASSERT_TRUE(tray.awaitIcon(std::chrono::seconds(60))) << program.errors();
    // The icon is clicked while the panel (the program's window as wide as the panel) is not
    // shown, until the screen shows the code: a click can come to nothing, and one the program
    // took late would close the panel again.
    const auto panelShown = [&] {
        for (const auto& window : testing::shownWindows(server->displayName()))
            if (window.title == "Duvela" && window.width == panel::MenuPanel::panelWidth)
                return true;
        return false;
    };
    const auto capture = (home.path() / "screen.png").string();
    std::string url;
    const auto codeRead = [&] {
        runXTool(server->displayName(), {"import", "-window", "root", capture});
        const auto decoded = testing::commandOutput({"zbarimg", "--raw", "-q", capture});
        if (!decoded || decoded->empty()) return false;
        url = decoded->substr(0, decoded->find_first_of("\r\n"));
        return true;
    };
    ASSERT_TRUE(testing::actUntil([&] { return !panelShown() && tray.click(); }, codeRead))
        << program.errors();
    const auto read = PairingTicket::parse(url);
    ASSERT_TRUE(read) << url;
    // A phone skips a loopback address in the ticket; this one is on the same machine.
    const PairingTicket ticket(read->macID, read->name, read->token, {"127.0.0.1"}, read->port);

    auto queue = platform::AsioSerialQueue::create("test.phone");
    auto pairing = testing::PairingClient::make(queue, platform::systemConnectionFactory(),
                                                {.clientName = "Test Phone", .linkKey = true});
    pairing->pair(ticket);
    ASSERT_TRUE(program.await([&] { return pairing->finished(); }, std::chrono::seconds(60)))
        << program.errors();
    const auto grant = pairing->outcome().grant;
    ASSERT_TRUE(grant) << program.errors();
    EXPECT_TRUE(pairing->outcome().receiptSent);

    const KeychainStore keychain("app.duvela" + std::string(KeychainStore::pairingServiceSuffix),
                                 KeychainStore::Accessibility::afterFirstUnlock);
    const auto cleanUp = [&] { keychain.remove("device:" + grant->deviceID); };
    const auto settingsFile = home.path() / "config" / "duvela" / "settings.json";
    const auto storedDevices = [&] {
        // Read as the file is, without taking part in the program's writes.
        std::ifstream in(settingsFile);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        const auto values = platform::FileSettingsStore::decode(text);
        if (!values) return std::vector<PairedDevice>{};
        const auto list = values->find(std::string(PairingRegistry::listKey));
        if (list == values->end()) return std::vector<PairedDevice>{};
        return PairingRegistry::decodeList(list->second).devices;
    };
    EXPECT_TRUE(program.await(
        [&] {
            const auto devices = storedDevices();
            return devices.size() == 1 && devices[0].id == grant->deviceID;
        },
        std::chrono::seconds(60)))
        << program.errors();
    const auto secret = keychain.load("device:" + grant->deviceID);
    EXPECT_TRUE(secret && *secret && **secret == grant->deviceSecret);

    testing::PhoneSimulator::Identity who;
    who.deviceID = grant->deviceID;
    who.linkSecret = grant->deviceSecret;
    who.clientName = "Test Phone";
    auto phone =
        testing::PhoneSimulator::make(who, {queue, platform::systemConnectionFactory(), "127.0.0.1",
                                            static_cast<std::uint16_t>(port)});
    phone->connect();
    EXPECT_TRUE(phone->waitUntil(
        [](const auto& o) { return o.controlState == platform::ConnectionState::ready; }));
    phone->sendHello();
    EXPECT_TRUE(phone->waitUntil([](const auto& o) { return o.streamConfig.has_value(); },
                                 std::chrono::seconds(60)))
        << program.errors();

    program.signal(SIGTERM);
    const auto status = program.waitFor(std::chrono::seconds(60));
    cleanUp();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.errors();
}

// The settings as the program finds them at a start, beside a phone whose secret is in the
// keyring. However damaged the file, the phone's item is still in the keyring after the start and
// the phone is served; a start that cannot go on says why and touches nothing.
TEST_P(DuvelaProgramOnX, APairedPhoneSurvivesEveryDamagedSettingsFile) {
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    testing::PhoneSimulator::Identity phone;
    const auto listed = [&] {
        auto list = PairingRegistry::encodeList(
            {PairedDevice(phone.deviceID, phone.clientName, "iPhone", ReferenceDate::now())});
        return platform::SettingValue(*list);
    };
    // A whole settings file with the phone listed, and the values given.
    const auto fileWith = [&](platform::SettingValue::Dictionary values) {
        values.insert_or_assign("pairedDevices", listed());
        values.insert_or_assign("hasPairedOnce", true);
        return platform::FileSettingsStore::encode(values);
    };
    const auto current = fileWith({{"pairingFormat", std::int64_t{2}}});
    struct Case {
        const char* name;
        std::string text;
        bool setAside;
    };
    const Case cases[] = {
        {"truncated", current.substr(0, current.size() / 2), true},
        {"oversized", current.substr(0, current.size() - 3) + std::string(17 << 20, ' ') + "}}\n",
         true},
        {"nested too deep", std::string(4000, '[') + std::string(4000, ']'), true},
        {"format as a text", fileWith({{"pairingFormat", std::string("2")}}), false},
        {"format as a real", fileWith({{"pairingFormat", 2.0}}), false},
        // The list lost while a reconcile was owed: the keyring holds the phone.
        {"reconcile owed",
         platform::FileSettingsStore::encode(
             {{"pairingFormat", std::int64_t{2}},
              {"pairedDevices", platform::SettingValue(Bytes{'[', ']'})},
              {"pairedDevicesNeedsReconcile", true},
              {"hasPairedOnce", true}}),
         false},
    };
    const KeychainStore keychain("app.duvela" + std::string(KeychainStore::pairingServiceSuffix),
                                 KeychainStore::Accessibility::afterFirstUnlock);
    const std::string account = "device:" + phone.deviceID;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory home;
        ASSERT_TRUE(keychain.save(phone.linkSecret, account));
        const auto folder = home.path() / "config" / "duvela";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "settings.json", std::ios::binary) << c.text;

        Program program(home.path(), server->displayName(),
                        {.arguments = {"--no-welcome"},
                         .sessionBus = std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"))});
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.awaitError("listening on port", std::chrono::seconds(60)))
            << program.errors();
        const auto errors = program.errors();
        EXPECT_EQ(errors.find("was moved to") != std::string::npos, c.setAside) << errors;

        const auto kept = keychain.load(account);
        EXPECT_TRUE(kept && *kept && **kept == phone.linkSecret) << program.errors();
        // A phone the list lost comes back from the keyring once its whole read has landed, and
        // its key joins the listener as that restarts: the phone dials again, as a phone does.
        ASSERT_TRUE(program.await(
            [&] { return !Program::logLines(home.path(), "pairing_secrets_loaded").empty(); },
            std::chrono::seconds(60)));
        // The phone dials while the listener listens with the keys applied so far, as the run
        // log says; refused, it dials again once the listener has started again since.
        const auto listenerEvents = [&] {
            std::vector<std::string> events;
            for (const auto& line : Program::logLines(home.path())) {
                auto event = line.value("event", "");
                if (event == "link_keys_applied" || event == "server_listening")
                    events.push_back(std::move(event));
            }
            return events;
        };
        const auto listeningSince = [&](std::size_t before) {
            const auto events = listenerEvents();
            return events.size() > before && events.back() == "server_listening";
        };
        auto queue = platform::AsioSerialQueue::create("test.phone");
        std::shared_ptr<testing::PhoneSimulator> simulator;
        bool wasServed = false;
        std::size_t before = 0;
        for (int attempt = 0; attempt < 3 && !wasServed; ++attempt) {
            // Only a guard against a hang: a listener that never starts again fails below.
            program.await([&] { return listeningSince(before); }, std::chrono::seconds(60));
            before = listenerEvents().size();
            simulator = phoneDialing(program, phone, queue);
            wasServed = served(*simulator);
        }
        EXPECT_TRUE(wasServed) << program.errors() << [&] {
            std::string events;
            for (const auto& line : Program::logLines(home.path()))
                events += line.value("event", "") + " ";
            return events;
        }();

        program.signal(SIGTERM);
        const auto status = program.waitFor(std::chrono::seconds(60));
        simulator.reset();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.errors();

        // What the next start reads: the phone listed, and no older format to migrate it away.
        std::ifstream in(folder / "settings.json");
        const auto stored = platform::FileSettingsStore::decode(
            std::string(std::istreambuf_iterator<char>(in), {}));
        EXPECT_TRUE(stored);
        if (stored) {
            const auto list = stored->find("pairedDevices");
            const auto devices = list == stored->end()
                                     ? std::vector<PairedDevice>{}
                                     : PairingRegistry::decodeList(list->second).devices;
            EXPECT_EQ(devices.size(), 1u);
            if (!devices.empty()) {
                EXPECT_EQ(devices[0].id, phone.deviceID);
            }
            const auto format = stored->find("pairingFormat");
            EXPECT_TRUE(format != stored->end() &&
                        PairingRegistry::storedFormat(format->second).value_or(2) >= 2);
        }
        EXPECT_TRUE(keychain.load(account).value_or(std::nullopt));
        keychain.remove(account);
    }
}

// Every logout takes the X server away under the program. It ends once, by itself and without a
// signal (a crash would leave a record and a crash notice at the next login), with its run log
// closed.
TEST_P(DuvelaProgramOnX, LosingTheXServerWhileAPhoneWatchesEndsWithoutASignal) {
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    testing::TemporaryDirectory home;
    testing::PhoneSimulator::Identity phone;
    ASSERT_TRUE(testing::storePairedPhone(home.path(), phone));
    Program program(home.path(), server->displayName(),
                    {.arguments = {"--no-welcome"},
                     .sessionBus = std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"))});
    ASSERT_TRUE(program.awaitError("listening on port", std::chrono::seconds(60)))
        << program.errors();
    auto queue = platform::AsioSerialQueue::create("test.phone");
    auto simulator = phoneDialing(program, phone, queue);
    ASSERT_TRUE(streaming(*simulator)) << program.errors();

    ASSERT_EQ(kill(server->pid(), SIGKILL), 0);
    // Only a guard against a hang: the end comes as soon as the loss is seen.
    const auto status = program.waitFor(std::chrono::seconds(60));
    testing::forgetPairedPhone(phone);
    ASSERT_TRUE(status) << program.errors();
    EXPECT_TRUE(WIFEXITED(*status)) << *status << "\n" << program.errors();
    EXPECT_FALSE(WIFSIGNALED(*status)) << WTERMSIG(*status) << "\n" << program.errors();
    EXPECT_NE(program.errors().find("duvela: the X server went away"), std::string::npos)
        << program.errors();
    std::error_code none;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "state" / "duvela" / "crashes", none));
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, DuvelaProgramOnX,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

TEST(DuvelaProgram, ItsVersionIsOneAPhoneKeeps) {
    const auto text = AppVersionText::make(HostVersion::shortVersion(), HostVersion::build());
    ASSERT_TRUE(text);
    EXPECT_EQ(DuvelaProtocolInfo::cleanAppVersion(text), text);
}

}  // namespace
}  // namespace duvela
