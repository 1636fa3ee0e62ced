/*
 * Keeps a cached copy of the daemon's active profile and answers the getters from it without bus
 * traffic. Opening connects, subscribes to changes under both daemon names and then reads the
 * property once; later changes arrive only while process() runs, through a callback that updates
 * the same Impl. That callback holds the Impl's raw address, so the Impl stays at one heap address
 * until its slots are released.
 */
#include "Platform/Power/LinuxPowerProfiles.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "Platform/Power/LinuxBus.h"

namespace duvela::platform {

namespace {

struct Source {
    const char* name;
    const char* path;
};

// The daemon's current name first, then the one older releases use.
constexpr std::array<Source, 2> sources = {{
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
}};

}  // namespace

struct LinuxPowerProfiles::Impl {
    sd_bus* bus = nullptr;
    std::array<sd_bus_slot*, sources.size()> slots{};
    std::optional<std::string> profile;
    std::optional<std::string> problem;

    // The matches are dropped before the bus is closed, so no callback with this object's address
    // is left. Slots that were never filled are null, which the unref accepts.
    ~Impl() {
        for (auto* slot : slots) sd_bus_slot_unref(slot);
        if (bus) sd_bus_flush_close_unref(bus);
    }

    // Asks each source in order and stops at the first that answers. If none does, `problem`
    // carries the error of the last one tried.
    void read() {
        std::string lastError;
        for (const auto& source : sources) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            char* value = nullptr;
            int r = sd_bus_get_property_string(bus, source.name, source.path, source.name,
                                               "ActiveProfile", &error, &value);
            if (r >= 0 && value) {
                profile = value;
                // sd-bus allocates the property string for the caller, who frees it with free().
                std::free(value);
                problem.reset();
                sd_bus_error_free(&error);
                return;
            }
            lastError = power::errorText(error, r);
            sd_bus_error_free(&error);
        }
        problem = "power-profiles daemon: " + lastError;
    }

    static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        const char* interface = nullptr;
        if (sd_bus_message_read(m, "s", &interface) < 0 || !interface) return 0;
        bool known = false;
        for (const auto& source : sources)
            known = known || std::strcmp(interface, source.name) == 0;
        // The match filters by object path, not by the interface named in the signal's body, so
        // changes of other interfaces on that object arrive here as well.
        if (!known) return 0;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(m, "s", &name) < 0) return 0;
            if (name && std::strcmp(name, "ActiveProfile") == 0) {
                // The string read points into the message, so it is copied into `profile` before
                // the message goes away.
                const char* value = nullptr;
                if (sd_bus_message_read(m, "v", "s", &value) >= 0 && value) {
                    self->profile = value;
                    self->problem.reset();
                }
            } else {
                // A dictionary entry can be left only when its contents are consumed, so the
                // values of other properties are skipped explicitly.
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        return 0;
    }
};

std::unique_ptr<LinuxPowerProfiles> LinuxPowerProfiles::open(
    const std::optional<std::string>& busAddress) {
    auto impl = std::make_unique<Impl>();
    auto bus = power::openBus(busAddress);
    if (!bus) {
        impl->problem = bus.error();
        // Without a bus the caller still gets an object: fd() is -1, process() returns at once and
        // the mode is off.
        return std::unique_ptr<LinuxPowerProfiles>(new LinuxPowerProfiles(std::move(impl)));
    }
    impl->bus = *bus;
    // Watched before the first read, so that a change in between is not lost; the daemon may
    // also start later.
    for (std::size_t i = 0; i < sources.size(); ++i)
        sd_bus_match_signal(impl->bus, &impl->slots[i], nullptr, sources[i].path,
                            "org.freedesktop.DBus.Properties", "PropertiesChanged",
                            Impl::onPropertiesChanged, impl.get());
    impl->read();
    return std::unique_ptr<LinuxPowerProfiles>(new LinuxPowerProfiles(std::move(impl)));
}

LinuxPowerProfiles::LinuxPowerProfiles(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LinuxPowerProfiles::~LinuxPowerProfiles() = default;

bool LinuxPowerProfiles::lowPowerMode() const {
    // An empty optional compares unequal to the text, so an unknown profile counts as normal
    // power.
    return impl_->profile == "power-saver";
}

std::optional<std::string> LinuxPowerProfiles::activeProfile() const {
    return impl_->profile;
}

std::optional<std::string> LinuxPowerProfiles::unavailableReason() const {
    return impl_->problem;
}

int LinuxPowerProfiles::fd() const {
    return impl_->bus ? sd_bus_get_fd(impl_->bus) : -1;
}

// sd_bus_process returns a positive number while it makes progress, so the loop ends at 0, at an
// error or after 256 steps. What is left waits for the next call.
void LinuxPowerProfiles::process() {
    if (!impl_->bus) return;
    // Bounded: a peer that floods the bus cannot keep the main thread here.
    for (int i = 0; i < 256 && sd_bus_process(impl_->bus, nullptr) > 0; ++i) {
    }
}

}  // namespace duvela::platform
