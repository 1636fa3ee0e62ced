// Opening a D-Bus connection for the power backends: the system bus, or a bus at a given address
// (tests run a private one). Calls on it are bounded by a short time-out so that a daemon that
// hangs cannot stall the main thread. Linux-only, internal to the power service.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>

namespace duvela::platform::power {

inline constexpr std::uint64_t methodTimeoutUs = 2'000'000;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

inline std::expected<sd_bus*, std::string> openBus(const std::optional<std::string>& address) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (!address) {
        r = sd_bus_open_system(&bus);
        if (r < 0) return std::unexpected(std::string("system bus: ") + std::strerror(-r));
    } else {
        r = sd_bus_new(&bus);
        // Before the start, so that the greeting is bounded too.
        if (r >= 0) r = sd_bus_set_method_call_timeout(bus, methodTimeoutUs);
        if (r >= 0) r = sd_bus_set_address(bus, address->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
        if (r < 0) {
            sd_bus_flush_close_unref(bus);
            return std::unexpected(std::string("bus ") + *address + ": " + std::strerror(-r));
        }
    }
    sd_bus_set_method_call_timeout(bus, methodTimeoutUs);
    return bus;
}

inline std::string errorText(const sd_bus_error& error, int r) {
    if (error.message) return error.message;
    if (error.name) return error.name;
    return std::strerror(-r);
}

}  // namespace duvela::platform::power
