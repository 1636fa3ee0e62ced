// The firewall as the running application reads it when the fixed port is taken: in the test
// program's own network, another program holds TCP and UDP 47123, the real engine's listeners move
// each to a port of its own, and the firewall tool beside the program asks a stand-in firewalld
// on a private bus. The banner and the checks card name the ports the listeners really use, each
// with its protocol, and the reading follows them in the zone of the interface phones are offered.
// Every wait is bounded and waits for a state.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "DuvelaCommon/KeychainStore.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Opener/RecordingOpener.h"
#include "Platform/Opener/RecordingSystemSettings.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "Platform/X11/LinuxX11Connection.h"
#include "app/AppAssembly.h"
#include "tests/support/FakeFirewalld.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/ThrowawayHome.h"
#include "tests/support/qt/ShownText.h"

namespace duvela {
namespace {

using namespace std::chrono_literals;
using S = ModelState;

// A socket of `type` bound to every address at `port`, as another program holding it; -1 when
// the port cannot be had.
int hold(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// An environment variable set for the test's length.
class EnvironmentValue {
  public:
    EnvironmentValue(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentValue() {
        saved_ ? (void)::setenv(name_, saved_->c_str(), 1) : (void)::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

using testing::shownText;

TEST(FirewallPortsOnX, WithTheFixedPortTakenTheTextsAndTheReadingFollowTheListenersPorts) {
    const auto& network = testing::privateNetwork();
    if (!network.entered || network.interface.empty())
        GTEST_SKIP() << "no network of the test's own: " << network.failure;
    const int heldTCP = hold(SOCK_STREAM, 47123);
    const int heldUDP = hold(SOCK_DGRAM, 47123);
    ASSERT_GE(heldTCP, 0);
    ASSERT_GE(heldUDP, 0);

    testing::TemporaryDirectory busFolder;
    testing::FakeFirewalld firewalld(busFolder.path());
    if (!firewalld.ready()) GTEST_SKIP() << "no private D-Bus daemon could be started here";
    const EnvironmentValue systemBus("DBUS_SYSTEM_BUS_ADDRESS", firewalld.address());
    // The default zone lets everything in; the zone that holds the phones' interface does not.
    testing::FakeState firewall;
    firewall.zones["public"].target = "ACCEPT";
    firewall.zones["home"].interfaces = {network.interface};
    firewalld.set(firewall);

    testing::ThrowawayHome home;
    auto main = std::make_shared<platform::ManualMainQueue>();
    auto logger = RunLogger::create(home.home() / "state" / "duvela" / "logs", "duvela-mac", false,
                                    std::nullopt);
    ASSERT_TRUE(logger);
    auto display = platform::LinuxX11Display::open("");
    ASSERT_TRUE(display);
    // As the program does beside Qt: the engine's connections are marked lost with the server.
    platform::LinuxX11Connection::keepLossQuiet();
    auto services = LinuxEngineServices::open(
        {.main = main, .x = *display, .logger = *logger, .systemBuses = false});
    ASSERT_TRUE(services) << services.error();
    // A person who has paired before and started the program: it starts accepting at launch.
    auto settings = std::make_shared<platform::MemorySettingsStore>();
    (void)settings->set("didShowWelcome", true);
    (void)settings->set("hasPairedOnce", true);
    auto assembly = std::make_unique<AppAssembly>(AppAssembly::Config{
        .main = main,
        .settings = settings,
        .logger = *logger,
        .keychain = std::make_shared<KeychainStore>(
            "app.duvela" + std::string(KeychainStore::pairingServiceSuffix),
            KeychainStore::Accessibility::afterFirstUnlock,
            std::make_shared<platform::MemorySecretBackend>()),
        .engineServices = std::move(*services),
        .arguments = {},
        // The firewall tool is looked for beside the program.
        .program = std::filesystem::path(DUVELA_FIREWALL_TOOL).parent_path() / "duvela",
        .demo = std::nullopt,
        .demoScreenHeight = std::nullopt,
        .quit = [] {},
        .shuttingDown = [] { return false; },
        .offerInstance = [] {},
        .keepInstance = [] {},
        .opener = std::make_shared<platform::RecordingOpener>(),
        .systemSettings = std::make_shared<platform::RecordingSystemSettings>(),
        .work = nullptr,
        .motion = nullptr,
    });
    MacAppModel& model = *assembly->model();
    const auto settle = [&] {
        for (int round = 0; round < 4; ++round) {
            QApplication::processEvents();
            main->runUntilIdle();
        }
    };
    // The listeners and the tool are real: wait on the main queue for what they report, with far
    // more time than they need.
    const auto awaitState = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            settle();
            std::this_thread::sleep_for(10ms);
        }
        return done();
    };
    const auto reading = [&] {
        model.checkFirewall(true);
        return awaitState([&] { return !model.state().firewallChecking; });
    };

    model.finishLaunching();
    ASSERT_TRUE(awaitState([&] {
        const auto& s = model.state();
        return s.tcpPort && s.udpPort && s.firewallCheckedAt && !s.firewallChecking;
    })) << "the listeners never both came up; the phase is "
        << model.state().phase.logName();
    const std::uint16_t tcp = *model.state().tcpPort;
    const std::uint16_t udp = *model.state().udpPort;
    ASSERT_NE(tcp, 47123);
    ASSERT_NE(udp, 47123);
    ASSERT_NE(tcp, udp) << "the system gave both listeners one number; nothing tells them apart";
    ASSERT_FALSE(model.state().addresses.empty());
    EXPECT_EQ(model.state().addresses.front().interface, network.interface);

    ASSERT_TRUE(reading());
    EXPECT_EQ(model.state().firewall, (FirewallState{true, false, true, "home"}))
        << "the default zone let it through, not the interface's";

    auto panel = assembly->makePanel();
    panel->show();
    settle();
    model.set(&S::hasScreenCapture, true);
    model.set(&S::showConnectionChecks, true);
    settle();
    auto* banner = panel->content()->findChild<QWidget*>("notice-firewall");
    ASSERT_NE(banner, nullptr);
    // Opened without naming the zone, the ports would open in the default zone, which already
    // lets everything in.
    const std::string request = "ゾーン「home」（--zone=home）の TCP のポート " +
                                std::to_string(tcp) + " と UDP のポート " + std::to_string(udp) +
                                " を許可してください。";
    // The banner's own text: without Avahi here, the note that the computer is not announced
    // may come first and fold the others away.
    EXPECT_NE(shownText(*banner).find("ファイアウォールの設定で、" + request), std::string::npos)
        << shownText(*banner);
    const std::string text = shownText(*panel->content());
    EXPECT_NE(text.find("Duvela への接続を止めています。ファイアウォールの設定で、" + request),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("自動の番号（TCP " + std::to_string(tcp) + "、UDP " + std::to_string(udp) +
                        "）で待ち受けています。"),
              std::string::npos)
        << text;
    const std::filesystem::path pictures = DUVELA_TRAY_PICTURES_DIR;
    std::filesystem::create_directories(pictures);
    QImage image(panel->content()->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::black);
    panel->content()->render(&image);
    EXPECT_TRUE(
        image.save(QString::fromStdString((pictures / "firewall-moved-ports.png").string())));

    // The control port opened for both protocols leaves the video out; each port opened for its
    // own protocol lets the phone in, and the notice goes.
    firewall.zones["home"].ports = {{std::to_string(tcp), "tcp"}, {std::to_string(tcp), "udp"}};
    firewalld.set(firewall);
    ASSERT_TRUE(reading());
    EXPECT_EQ(model.state().firewall, (FirewallState{true, false, true, "home"}));
    firewall.zones["home"].ports = {{std::to_string(tcp), "tcp"}, {std::to_string(udp), "udp"}};
    firewalld.set(firewall);
    ASSERT_TRUE(reading());
    EXPECT_EQ(model.state().firewall, (FirewallState{true, false, false, "home"}));
    settle();
    EXPECT_EQ(panel->content()->findChild<QWidget*>("notice-firewall"), nullptr);

    // Everything let go before the X server goes: the engine's stop ends on the main queue.
    panel.reset();
    model.startAccepting(false, "macStopped");
    EXPECT_TRUE(awaitState([&] { return model.state().phase.is(PhaseKind::stopped); }));
    assembly.reset();
    settle();
    ::close(heldTCP);
    ::close(heldUDP);
}

}  // namespace
}  // namespace duvela
