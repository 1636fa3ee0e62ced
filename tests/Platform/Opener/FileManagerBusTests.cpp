#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Opener/LinuxOpener.h"
#include "tests/Platform/Power/PrivateBus.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

// Answers ShowItems as a file manager would, with the interface's real signature, and keeps the
// items it was asked to show.
class FileManagerStandIn {
  public:
    // Address and client mode must be set before sd_bus_start. If the start fails, ready_ stays
    // false and no thread is created.
    explicit FileManagerStandIn(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0) return;
        // The object is added before the name is requested, so a caller that finds the name also
        // finds the method.
        sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/FileManager1",
                                 "org.freedesktop.FileManager1", table, this);
        ready_ = sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) >= 0;
        // Started after the setup because a bus connection must not be used by two threads at
        // once; from here on only this thread uses it, until the destructor has joined it.
        thread_ = std::thread([this] {
            while (!stop_) {
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                // Waits at most 20,000 microseconds, so stop_ is noticed within about 20 ms even
                // when no message arrives.
                sd_bus_wait(bus_, 20'000);
            }
        });
    }
    ~FileManagerStandIn() {
        stop_ = true;
        // The thread must have ended before the slot and the bus are released. It is not joinable
        // if the constructor returned early.
        if (thread_.joinable()) thread_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
    }

    bool ready() const { return ready_; }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    static int onShowItems(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FileManagerStandIn*>(userdata);
        char** uris = nullptr;
        // Reads the "as" part of the signature; the array and its strings are allocated for the
        // caller, hence the frees below.
        if (sd_bus_message_read_strv(m, &uris) < 0) return -EINVAL;
        const char* startup = nullptr;
        if (sd_bus_message_read(m, "s", &startup) < 0) return -EINVAL;
        {
            // Stored before the reply is sent, so a caller that has its answer finds the items in
            // shown().
            std::lock_guard lock(self->mutex_);
            for (char** uri = uris; uri && *uri; ++uri) self->shown_.emplace_back(*uri);
        }
        for (char** uri = uris; uri && *uri; ++uri) std::free(*uri);
        std::free(uris);
        return sd_bus_reply_method_return(m, "");
    }

    // sd-bus refers to the table for as long as the object is registered, so it has static
    // storage.
    static constexpr sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ShowItems", "ass", "", onShowItems, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

TEST(LinuxOpener, TheFileManagerOnTheSessionBusShowsTheFile) {
    testing::PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon here";
    auto fileManager = std::make_unique<FileManagerStandIn>(bus.address());
    ASSERT_TRUE(fileManager->ready());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    // An xdg-open that only notes that it ran: the fallback must not be taken.
    testing::TemporaryDirectory folder;
    OpenerPrograms programs;
    programs.xdgOpen = folder.path() / "xdg-open";
    std::ofstream(programs.xdgOpen)
        << "#!/bin/sh\ntouch '" << (folder.path() / "ran").string() << "'\n";
    std::filesystem::permissions(programs.xdgOpen, std::filesystem::perms(0755));

    LinuxProcessRunner runner;
    LinuxOpener opener(runner, programs);
    EXPECT_TRUE(opener.revealFile("/home/u/Reports/it's 100% [new].zip"));
    // The quote, the spaces, the percent sign and the brackets are percent-encoded, while the
    // slashes and the dot stay as they are: "100%" becomes "100%25".
    EXPECT_EQ(fileManager->shown(),
              std::vector<std::string>{"file:///home/u/Reports/it%27s%20100%25%20%5Bnew%5D.zip"});
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "ran"));

    // With no file manager on the bus the folder is opened instead.
    fileManager.reset();
    EXPECT_TRUE(opener.revealFile("/home/u/Reports/x.zip"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "ran"));
}

}  // namespace
}  // namespace duvela::platform
