/*
 * Unmounts the volume at a mount point and releases its loop device by asking udisks over the
 * system bus. The mount table gives the volume's source device, loopObjects turns that name into
 * two bus object paths, and two method calls follow in a fixed order. The first failure ends the
 * work and is returned as a positive errno.
 */
#include <systemd/sd-bus.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "Platform/Volumes/VolumeEjector.h"
#include "Platform/Volumes/VolumeReader.h"

namespace duvela::platform {

namespace {

// In microseconds, so ten seconds for each call.
constexpr std::uint64_t callTimeoutUs = 10'000'000;

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// Calls a udisks method that takes only an empty options dictionary; 0 or a negative errno.
int callWithNoOptions(sd_bus* bus, const std::string& object, const char* interface,
                      const char* method) {
    // Each step runs only if the ones before it succeeded, so every path reaches the cleanup at
    // the end; unreferencing a null message does nothing.
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.UDisks2", object.c_str(),
                                           interface, method);
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_close_container(call);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus, call, callTimeoutUs, &error, &reply);
    // Prefers the errno mapped from the error udisks sent, and must read it before the error is
    // freed.
    if (r < 0 && sd_bus_error_is_set(&error)) r = -sd_bus_error_get_errno(&error);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return r;
}

}  // namespace

std::optional<LinuxUdisksEjector::LoopObjects> LinuxUdisksEjector::loopObjects(
    const std::string& device) {
    constexpr std::string_view prefix = "/dev/loop";
    if (!device.starts_with(prefix)) return std::nullopt;
    const auto digits = [&](std::size_t from, std::size_t to) {
        // An empty range is refused, so "/dev/loop" and "/dev/loop3p" give nothing.
        if (from >= to) return false;
        for (std::size_t i = from; i < to; ++i)
            if (device[i] < '0' || device[i] > '9') return false;
        return true;
    };
    // The search starts after the prefix, which itself ends in "p". In "/dev/loop3p1" it finds
    // index 10, so the loop number is "3" and the partition "1".
    const auto partition = device.find('p', prefix.size());
    const std::size_t loopEnd = partition == std::string::npos ? device.size() : partition;
    if (!digits(prefix.size(), loopEnd)) return std::nullopt;
    if (partition != std::string::npos && !digits(partition + 1, device.size()))
        return std::nullopt;
    const std::string objects = "/org/freedesktop/UDisks2/block_devices/";
    // Position 5 skips "/dev/". Without a partition both paths are the same.
    return LoopObjects{objects + device.substr(5), objects + device.substr(5, loopEnd - 5)};
}

std::optional<int> LinuxUdisksEjector::eject(const std::string& mountPoint) {
    std::ifstream in(root_ + "/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    std::optional<LoopObjects> objects;
    // The loop does not stop at a match: when mounts are stacked on one point, the last entry
    // decides. An unreadable table yields no entries and so ENODEV.
    for (const auto& entry : parseMountInfo(text.str()))
        if (entry.mountPoint == mountPoint) objects = loopObjects(entry.source);
    if (!objects) return ENODEV;

    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_system(&raw); r < 0) return -r;
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), callTimeoutUs);
    if (const int r = callWithNoOptions(bus.get(), objects->filesystem,
                                        "org.freedesktop.UDisks2.Filesystem", "Unmount");
        r < 0)
        return -r;
    // Deleting comes second because a mounted file system keeps the loop device in use. If this
    // call fails, the volume is already unmounted although an error is returned.
    if (const int r =
            callWithNoOptions(bus.get(), objects->loop, "org.freedesktop.UDisks2.Loop", "Delete");
        r < 0)
        return -r;
    return std::nullopt;
}

}  // namespace duvela::platform
