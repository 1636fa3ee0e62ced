// A bus of the test's own (dbus-daemon on a socket in a folder of the test), anyone on it allowed
// to own any name and call anything: a stand-in for the system bus. Tests point
// DBUS_SYSTEM_BUS_ADDRESS at `address()`; the daemon is stopped with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace duvela::testing {

class PrivateBus {
  public:
    explicit PrivateBus(const std::filesystem::path& folder) : socket_(folder / "bus") {
        const auto config = folder / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n<busconfig><type>session</type>"
                              << "<listen>unix:path=" << socket_.string() << "</listen>"
                              << "<auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                 "</policy></busconfig>\n";
        daemon_ = ::fork();
        if (daemon_ == 0) {
            const std::string option = "--config-file=" + config.string();
            ::execlp("dbus-daemon", "dbus-daemon", option.c_str(), "--nofork", "--nopidfile",
                     nullptr);
            ::_exit(127);
        }
        // The daemon is ready once its socket exists; bounded in count and time.
        for (int i = 0; i < 2000 && !std::filesystem::exists(socket_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        address_ = "unix:path=" + socket_.string();
    }
    ~PrivateBus() {
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool started() const { return daemon_ > 0 && std::filesystem::exists(socket_); }
    const std::string& address() const { return address_; }

  private:
    std::filesystem::path socket_;
    std::string address_;
    pid_t daemon_ = -1;
};

}  // namespace duvela::testing
