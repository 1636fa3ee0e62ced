// The accessibility check against a stand-in accessibility stack: a private D-Bus daemon of the
// test's own, on which this process plays the session's org.a11y.Bus, the AT-SPI registry and one
// application whose focused element has a role the test chooses.
#include "Platform/Input/LinuxAtSpiFocus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

// A dbus-daemon of our own that activates no services, stopped (by its pid) with the object.
class PrivateBus {
  public:
    // A failed pipe or spawn leaves address() empty, which the test takes as a sign that no daemon
    // is available and skips.
    PrivateBus() {
        const auto config = dir_.path() / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n<busconfig><type>session</type>"
                                 "<listen>unix:path="
                              << (dir_.path() / "socket").string()
                              << "</listen><policy context=\"default\"><allow send_destination="
                                 "\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                 "</policy></busconfig>\n";
        // The daemon's standard output becomes the pipe's write end, since --print-address=1 makes
        // it write its address to descriptor 1. The child's copy of the read end is closed and its
        // error output is discarded.
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Kept in a named string because argv needs writable characters that stay alive through
        // posix_spawnp.
        std::string configArg = "--config-file=" + config.string();
        char* argv[] = {const_cast<char*>("dbus-daemon"), configArg.data(),
                        const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"),
                        nullptr};
        const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to drop its own write end. Otherwise read would not report end of file
        // when the daemon dies, and the loop below would run to its deadline.
        close(fds[1]);
        // posix_spawnp returns the error number itself. On failure the pid is reset to 0, so the
        // destructor signals and waits for nothing.
        if (rc != 0) {
            pid_ = 0;
            close(fds[0]);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[256];
        // The address may arrive in pieces, so reading goes on until its newline. Polling in 100
        // ms slices lets the ten-second deadline apply even if the daemon stays silent.
        while (address_.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fds[0], POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            const auto n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            address_.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (auto nl = address_.find('\n'); nl != std::string::npos) address_.resize(nl);
    }
    // Waiting after SIGTERM reaps the child. It also means the daemon has exited before dir_,
    // which holds its configuration and socket, is destroyed after this body.
    ~PrivateBus() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    const std::string& address() const { return address_; }

  private:
    testing::TemporaryDirectory dir_;
    pid_t pid_ = 0;
    std::string address_;
};

// The stand-in: serves on its own thread until destroyed.
struct FakeAccessibility {
    // role reports one focused element, nothing returns an empty match list, and noCollection
    // leaves the Collection interface unregistered, so that GetMatches fails.
    enum class Focus { role, nothing, noCollection };

    // These four settings must be in place before start(), which reads some of them itself and
    // starts the thread whose handlers read the others. The same address serves as session bus and
    // as the accessibility bus that GetAddress names.
    std::string busAddress;
    Focus focus = Focus::role;
    std::uint32_t role = 0;
    bool offersBus = true;

    // Once start() has launched the thread, only that thread uses the connection, until the
    // destructor has joined it.
    sd_bus* bus = nullptr;
    std::vector<sd_bus_slot*> slots;
    std::thread thread;
    std::atomic<bool> stop{false};

    static int getAddress(sd_bus_message* m, void* self, sd_bus_error*) {
        return sd_bus_reply_method_return(
            m, "s", static_cast<FakeAccessibility*>(self)->busAddress.c_str());
    }
    // Reports a single child, made of this connection's own unique name and the root path. The
    // registry and its one application are therefore the same object on the same connection.
    static int getChildren(sd_bus_message* m, void* self, sd_bus_error*) {
        const char* unique = nullptr;
        sd_bus_get_unique_name(static_cast<FakeAccessibility*>(self)->bus, &unique);
        return sd_bus_reply_method_return(m, "a(so)", 1, unique, "/org/a11y/atspi/accessible/root");
    }
    static int getMatches(sd_bus_message* m, void* self, sd_bus_error* error) {
        auto* fake = static_cast<FakeAccessibility*>(self);
        // The rule must ask for the focused state, and only that.
        const void* states = nullptr;
        std::size_t size = 0;
        // The size is in bytes, so 8 means two 32-bit words, and the first must be 1 << 12, or
        // 4096. Any mismatch goes back to the caller as a D-Bus error instead of a match list.
        if (sd_bus_message_enter_container(m, 'r', "aiia{ss}iaiiasib") < 0 ||
            sd_bus_message_read_array(m, 'i', &states, &size) < 0 || size != 8 ||
            static_cast<const std::int32_t*>(states)[0] != (1 << 12))
            return sd_bus_error_set(error, "org.freedesktop.DBus.Error.InvalidArgs", "rule");
        if (fake->focus == Focus::nothing) return sd_bus_reply_method_return(m, "a(so)", 0);
        const char* unique = nullptr;
        sd_bus_get_unique_name(fake->bus, &unique);
        return sd_bus_reply_method_return(m, "a(so)", 1, unique, "/app/focused");
    }
    static int getRole(sd_bus_message* m, void* self, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "u", static_cast<FakeAccessibility*>(self)->role);
    }

    // The tables are static because sd-bus refers to them for as long as their slots exist.
    static constexpr sd_bus_vtable busVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetAddress", "", "s", getAddress, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    static constexpr sd_bus_vtable accessibleVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetChildren", "", "a(so)", getChildren, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetRole", "", "u", getRole, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};
    static constexpr sd_bus_vtable collectionVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetMatches", "(aiia{ss}iaiiasib)uib", "a(so)", getMatches,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    bool start() {
        // Being a bus client makes the connection say hello to the daemon and get the unique name
        // that the handlers return. On failure no thread has started, which the destructor's
        // joinable() check allows for.
        if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, busAddress.c_str()) < 0 ||
            sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
            return false;
        auto add = [&](const char* path, const char* iface, const sd_bus_vtable* vtable) {
            sd_bus_slot* slot = nullptr;
            sd_bus_add_object_vtable(bus, &slot, path, iface, vtable, this);
            slots.push_back(slot);
        };
        // Without this name and object, a lookup of the accessibility bus finds nobody to answer,
        // as the private daemon activates no services.
        if (offersBus) {
            add("/org/a11y/bus", "org.a11y.Bus", busVtable);
            sd_bus_request_name(bus, "org.a11y.Bus", 0);
        }
        sd_bus_request_name(bus, "org.a11y.atspi.Registry", 0);
        add("/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible", accessibleVtable);
        add("/app/focused", "org.a11y.atspi.Accessible", accessibleVtable);
        if (focus != Focus::noCollection)
            add("/org/a11y/atspi/accessible/root", "org.a11y.atspi.Collection", collectionVtable);
        // A positive result means there may be more to process, so the loop goes straight on. Zero
        // means idle, and the wait is capped at 50,000 microseconds, so a stop request is noticed
        // within about 50 ms.
        thread = std::thread([this] {
            while (!stop) {
                const int r = sd_bus_process(bus, nullptr);
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus, 50'000);
            }
        });
        return true;
    }
    ~FakeAccessibility() {
        // The order matters: the thread is stopped and joined before the slots and the connection
        // it uses are released.
        stop = true;
        if (thread.joinable()) thread.join();
        for (auto* slot : slots) sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

TEST(LinuxAtSpiFocusTest, AnswersFromTheFocusedElementsRole) {
    using Focus = FakeAccessibility::Focus;
    struct Case {
        const char* name;
        Focus focus;
        std::uint32_t role;
        bool offersBus;
        bool ownProcess;
        FocusedField expected;
    };
    // The last three cases keep role 40, which alone would give secure, so unknown must come from
    // the missing interface, process or bus.
    const std::vector<Case> cases = {
        {"password field", Focus::role, 40, true, true, FocusedField::secure},
        {"text entry", Focus::role, 79, true, true, FocusedField::notSecure},
        {"nothing focused", Focus::nothing, 0, true, true, FocusedField::notSecure},
        {"no collection", Focus::noCollection, 40, true, true, FocusedField::unknown},
        {"process not registered", Focus::role, 40, true, false, FocusedField::unknown},
        {"no accessibility bus", Focus::role, 40, false, true, FocusedField::unknown},
    };
    for (const auto& c : cases) {
        PrivateBus bus;
        if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon does not start here";
        FakeAccessibility fake;
        fake.busAddress = bus.address();
        fake.focus = c.focus;
        fake.role = c.role;
        fake.offersBus = c.offersBus;
        ASSERT_TRUE(fake.start()) << c.name;
        LinuxAtSpiFocus focus({.sessionBusAddress = bus.address(), .callTimeoutSeconds = 2});
        // The only registered application belongs to this process, so pid 1 matches none.
        const std::int32_t pid = c.ownProcess ? getpid() : 1;
        EXPECT_EQ(focus.focusedField(pid), c.expected) << c.name;
    }
    // The session bus address leads nowhere.
    LinuxAtSpiFocus nowhere({.sessionBusAddress = "unix:path=/nonexistent/bus"});
    EXPECT_EQ(nowhere.focusedField(getpid()), FocusedField::unknown);
}

}  // namespace
}  // namespace duvela::platform
