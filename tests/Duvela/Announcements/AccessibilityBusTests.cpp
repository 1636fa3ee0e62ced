/*
 * Follows one announcement from a model change through Qt's accessibility bridge to a listener on
 * a real accessibility bus. The test runs its own X server, session bus and bus launcher, and
 * finds the accessibility bus by asking the session bus for its address. Order matters: the
 * environment must point at these servers before the launcher and QApplication start, and the
 * listener subscribes before the application can speak. The final wait alternates between Qt's
 * events and the listener's bus, because both sides run on the test's one thread.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Windows/PairingStateViews.h"
#include "DuvelaUI/Widgets/Announcer.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A program of the test's own, ended (and reaped) with the test.
class Child {
  public:
    // Only the child passes the pid_ == 0 test. It runs argv[0] as a path, with no PATH search,
    // and if that fails it leaves through _exit, so the test's own exit handlers don't run twice.
    Child(std::vector<std::string> argv) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    // The guard matters after a failed fork: kill with a pid of -1 would signal every process the
    // user may signal. The wait blocks until the child has ended.
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

// Runs Qt's events between checks, so work the condition depends on can progress. The condition is
// tested before the clock, so a result that arrives during the last sleep still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Listens on the accessibility bus for the announcements any application makes.
class AnnouncementListener {
  public:
    explicit AnnouncementListener(const std::string& address) {
        // Being a bus client makes sd-bus introduce itself to the daemon, and this has to be set
        // before the start. A failure at any step leaves ready_ false.
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            return;
        // With no slot asked for, the match lives as long as the connection. It keeps this pointer
        // for the callback, so the object must stay where it was built.
        ready_ = sd_bus_add_match(bus_, nullptr,
                                  "type='signal',interface='org.a11y.atspi.Event.Object',"
                                  "member='Announcement'",
                                  &AnnouncementListener::heard, this) >= 0;
    }
    ~AnnouncementListener() { sd_bus_flush_close_unref(bus_); }
    bool ready() const { return ready_; }

    // Handles what has already arrived and returns without waiting; 0 (nothing left) and a
    // negative error both end the loop.
    void poll() {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
    }
    std::vector<std::string> texts;

  private:
    // Reads the body in its wire order: a string, two integers, then a variant holding the spoken
    // text. The text belongs to the message, so push_back copies it. A body of another shape is
    // skipped.
    static int heard(sd_bus_message* m, void* self, sd_bus_error*) {
        const char* detail = nullptr;
        int politeness = 0, unused = 0;
        const char* text = nullptr;
        if (sd_bus_message_read(m, "sii", &detail, &politeness, &unused) < 0) return 0;
        if (sd_bus_message_enter_container(m, 'v', "s") < 0) return 0;
        if (sd_bus_message_read(m, "s", &text) < 0) return 0;
        static_cast<AnnouncementListener*>(self)->texts.push_back(text);
        return 0;
    }

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
};

// Gives nothing if a step fails or the address is empty, so the caller can simply ask again while
// the launcher is starting. The text points into the reply and is copied before the reply is
// released.
std::optional<std::string> accessibilityBusAddress(const std::string& session) {
    sd_bus* bus = nullptr;
    std::optional<std::string> address;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, session.c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
        sd_bus_message* reply = nullptr;
        const char* text = nullptr;
        if (sd_bus_call_method(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                               nullptr, &reply, "") >= 0 &&
            sd_bus_message_read(reply, "s", &text) >= 0 && text && *text)
            address = text;
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return address;
}

// The code hiding is spoken: a listener on the accessibility bus hears it.
TEST(AccessibilityBus, AScreenReaderHearsTheCodeHide) {
    const auto kinds = testing::installedXKinds();
    if (kinds.empty()) GTEST_SKIP() << "no X server installed";
    std::unique_ptr<platform::EmbeddedXServer> server;
    testing::startXServer(kinds.front(), server);
    if (!server) GTEST_SKIP() << "no X server could start here";
    if (!fs::exists("/usr/libexec/at-spi-bus-launcher"))
        GTEST_SKIP() << "no accessibility bus launcher installed (at-spi2-core)";

    // Locals are destroyed in reverse order, so the launcher ends before the daemon, and the
    // daemon before the folder holding its socket.
    testing::TemporaryDirectory folder;
    const auto socket = folder.path() / "session";
    const std::string session = "unix:path=" + socket.string();
    Child daemon(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + session});
    // Waits up to about 20 seconds (2000 times 10 ms) for the daemon to create its socket.
    for (int i = 0; i < 2000 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const char* oldSession = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied, because setenv may invalidate the pointer getenv returned.
    const std::optional<std::string> savedSession =
        oldSession ? std::optional<std::string>(oldSession) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
    // Inherits the environment at fork, so the session address has to be set by now.
    Child launcher({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"});
    std::optional<std::string> address;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!(address = accessibilityBusAddress(session)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(address) << "the accessibility bus never came up";
    AnnouncementListener listener(*address);
    ASSERT_TRUE(listener.ready());

    ::setenv("DISPLAY", server->displayName().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    // QApplication keeps references to argc and argv, so they must outlive it.
    static int argc = 1;
    static char name[] = "duvela_announcement_tests";
    static char* argv[] = {name, nullptr};
    {
        QApplication application(argc, argv);
        // The bridge starts at the first accessibility question (the program's windows ask at
        // once) and reaches the accessibility bus once the session bus told it where it is.
        (void)QAccessible::isActive();
        // Without this wait the announcement could be made before the bridge has a bus to send it
        // on.
        ASSERT_TRUE(waitFor([] { return QDBusConnection(QStringLiteral("a11y")).isConnected(); },
                            std::chrono::seconds(30)));

        MacAppModel::Services services;
        auto main = std::make_shared<platform::ManualMainQueue>();
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        auto model = MacAppModel::make(std::move(services), std::nullopt);
        main->runUntilIdle();
        QWidget host;
        ui::Announcer announcer(&host);
        windows::PairingQRHiddenAnnouncement pane(model, true);
        auto screens = model->state().pairingScreens;
        screens.viewers = {"menu"};
        // Shown first, then hidden in a second set, so the pane, already built, sees the change
        // from shown to hidden.
        screens.qrShown = true;
        model->set(&ModelState::pairingScreens, screens);
        screens.qrShown = false;
        model->set(&ModelState::pairingScreens, screens);

        EXPECT_TRUE(waitFor(
            [&] {
                // The callback runs only inside poll, so without this call texts would stay empty.
                listener.poll();
                return !listener.texts.empty();
            },
            std::chrono::seconds(30)));
        EXPECT_EQ(listener.texts, std::vector<std::string>{"QR を隠しました"});
    }
    if (savedSession)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", savedSession->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace duvela
