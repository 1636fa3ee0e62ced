// A D-Bus daemon of the test's own, on a socket in a temporary folder, with stand-ins of the
// system services the power and session backends talk to: logind's manager (Inhibit hands out one
// end of a pipe, so a test sees when the holder lets go; sleep and session signals on request) and
// the power-profiles daemon (ActiveProfile, with its change signal). The daemon is started and
// stopped by its process id; the stand-ins run on a thread of their own until the fixture ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace duvela::testing {

class PrivateBus {
  public:
    PrivateBus() {
        const auto conf = temp_.path() / "bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                               "Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir="
                            << temp_.path().string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                               "</busconfig>\n";
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The read end goes first: it may itself be descriptor 3.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::string config = "--config-file=" + conf.string();
        std::vector<std::string> args = {"dbus-daemon", config, "--nofork", "--print-address=3"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char* envp[] = {nullptr};
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (pid_ > 0) address_ = readLine(fds[0]);
        close(fds[0]);
    }

    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    // Empty when the daemon could not be started.
    const std::string& address() const { return address_; }

  private:
    static std::string readLine(int fd) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (read(fd, &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        return line;
    }

    TemporaryDirectory temp_;
    pid_t pid_ = -1;
    std::string address_;
};

// logind's manager and the power-profiles daemon, as far as the backends use them.
class SystemServiceStandIns {
  public:
    struct Inhibit {
        std::string what, who, why, mode;
        int held = -1;  // our end of the pipe whose other end the caller holds
    };

    SystemServiceStandIns(const std::string& address, bool logind, bool powerProfiles,
                          std::string profile = "balanced")
        : profile_(std::move(profile)) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        sd_bus_negotiate_fds(bus_, 1);
        if (sd_bus_start(bus_) < 0) return;
        if (logind) {
            sd_bus_add_object_vtable(bus_, &managerSlot_, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", managerTable, this);
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0);
        }
        if (powerProfiles) {
            sd_bus_add_object_vtable(bus_, &profilesSlot_, "/org/freedesktop/UPower/PowerProfiles",
                                     "org.freedesktop.UPower.PowerProfiles", profilesTable, this);
            sd_bus_request_name(bus_, "org.freedesktop.UPower.PowerProfiles", 0);
        }
        started_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                runPending();
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                sd_bus_wait(bus_, 20'000);
            }
        });
    }

    ~SystemServiceStandIns() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& i : inhibits_)
            if (i.held >= 0) close(i.held);
        sd_bus_slot_unref(managerSlot_);
        sd_bus_slot_unref(profilesSlot_);
        sd_bus_flush_close_unref(bus_);
    }

    bool started() const { return started_; }

    // Changes the active profile and announces it, on the stand-ins' thread.
    void setProfile(std::string profile) {
        std::lock_guard lock(mutex_);
        pending_.push_back([this, profile = std::move(profile)] {
            profile_ = profile;
            sd_bus_emit_properties_changed(bus_, "/org/freedesktop/UPower/PowerProfiles",
                                           "org.freedesktop.UPower.PowerProfiles", "ActiveProfile",
                                           nullptr);
        });
    }

    // logind's sleep signal (true: going to sleep, false: woken), on the stand-ins' thread.
    void prepareForSleep(bool sleeping) {
        std::lock_guard lock(mutex_);
        pending_.push_back([this, sleeping] {
            sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", static_cast<int>(sleeping));
        });
    }

    // The caller's session turning active or inactive, as logind announces it.
    void setSessionActive(bool active) {
        std::lock_guard lock(mutex_);
        pending_.push_back([this, active] {
            sd_bus_emit_signal(bus_, sessionPath, "org.freedesktop.DBus.Properties",
                               "PropertiesChanged", "sa{sv}as", "org.freedesktop.login1.Session", 1,
                               "Active", "b", static_cast<int>(active), 0);
        });
    }

    static constexpr const char* sessionPath = "/org/freedesktop/login1/session/c1";

    std::vector<Inhibit> inhibits() {
        std::lock_guard lock(mutex_);
        return inhibits_;
    }

    // Whether the caller still holds inhibitor `index`: its end of the pipe is open.
    bool stillHeld(std::size_t index) {
        const int fd = inhibits().at(index).held;
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

  private:
    static int onInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<SystemServiceStandIns*>(userdata);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
        {
            // Recorded before the reply, so the caller finds it as soon as its call returns.
            std::lock_guard lock(self->mutex_);
            self->inhibits_.push_back({what, who, why, mode, fds[0]});
        }
        const int r = sd_bus_reply_method_return(m, "h", fds[1]);
        close(fds[1]);
        return r;
    }

    static int onSessionByPID(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "o", sessionPath);
    }

    static int onProfile(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void* userdata, sd_bus_error*) {
        auto* self = static_cast<SystemServiceStandIns*>(userdata);
        return sd_bus_message_append(reply, "s", self->profile_.c_str());
    }

    void runPending() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(pending_);
        }
        for (auto& w : work) w();
    }

    static constexpr sd_bus_vtable managerTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetSessionByPID", "u", "o", onSessionByPID, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable profilesTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("ActiveProfile", "s", onProfile, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    sd_bus_slot* managerSlot_ = nullptr;
    sd_bus_slot* profilesSlot_ = nullptr;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::function<void()>> pending_;
    std::vector<Inhibit> inhibits_;
    std::string profile_;  // the stand-ins' thread only, once started
};

}  // namespace duvela::testing
