/*
 * Turns logind's D-Bus signals into calls of registered observers. open() connects to the bus and
 * installs signal matches that carry the address of the Impl. Nothing happens on its own after
 * that: process() lets sd-bus dispatch waiting messages to the static handlers, which decode them
 * and call deliver(). Observers therefore run on the thread that calls process().
 */
#include "Platform/Display/LinuxLogindSessionEvents.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace duvela::platform {

// sd-bus keeps the raw address of this object as the handlers' user data, so it lives on the heap
// and must not move while the matches exist.
struct LinuxLogindSessionEvents::Impl {
    sd_bus* bus = nullptr;
    sd_bus_slot* sleepSlot = nullptr;
    sd_bus_slot* sessionSlot = nullptr;
    std::map<std::uint64_t, std::pair<SessionEvent, std::function<void()>>> observers;
    // Tokens start at 1 and count up, so 0 is free to mean no observer.
    std::uint64_t next = 1;

    // The slots are released while the bus still exists. The sd-bus calls accept null, so an Impl
    // from an open() that failed halfway can be destroyed too.
    ~Impl() {
        sd_bus_slot_unref(sleepSlot);
        sd_bus_slot_unref(sessionSlot);
        sd_bus_flush_close_unref(bus);
    }

    // Walks a copy, because an observer may add or remove observers while it runs. One removed
    // during the round is still called in it, and one added waits for the next event. The order is
    // that of registration.
    void deliver(SessionEvent event) {
        auto copy = observers;
        for (const auto& [token, entry] : copy)
            if (entry.first == event) entry.second();
    }

    // sd-bus stores a D-Bus boolean in an int, not in a bool. Returning 0 leaves the message open
    // to other handlers.
    static int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
        static_cast<Impl*>(userdata)->deliver(sleeping ? SessionEvent::willSleep
                                                       : SessionEvent::didWake);
        return 0;
    }

    // The body starts with an interface name, read here only to step past it, and goes on with a
    // dictionary of changed properties. Entries other than Active are skipped.
    static int onSessionProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char* interface = nullptr;
        if (sd_bus_message_read(m, "s", &interface) < 0) return 0;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
        // Entering gives 0 after the last entry and a negative number on an error; both end the
        // loop.
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(m, "s", &name) < 0) return 0;
            if (name && std::strcmp(name, "Active") == 0) {
                int active = 0;
                if (sd_bus_message_read(m, "v", "b", &active) >= 0)
                    static_cast<Impl*>(userdata)->deliver(active
                                                              ? SessionEvent::sessionBecomeActive
                                                              : SessionEvent::sessionResignActive);
            } else {
                // The value has to be consumed even when it is of no interest, because an entry
                // can be left only after it was read to its end.
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        return 0;
    }
};

std::expected<std::unique_ptr<LinuxLogindSessionEvents>, std::string>
LinuxLogindSessionEvents::open(const std::optional<std::string>& busAddress) {
    auto impl = std::make_unique<Impl>();
    int r = 0;
    if (!busAddress) {
        r = sd_bus_open_system(&impl->bus);
        if (r < 0) return std::unexpected(std::string("system bus: ") + std::strerror(-r));
    } else {
        // Each step runs only if the one before succeeded, so `r` keeps the first error. The
        // client flag makes sd-bus register with the message bus, and it has to be set before the
        // start.
        r = sd_bus_new(&impl->bus);
        if (r >= 0) r = sd_bus_set_address(impl->bus, busAddress->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(impl->bus, 1);
        if (r >= 0) r = sd_bus_start(impl->bus);
        if (r < 0) return std::unexpected("bus " + *busAddress + ": " + std::strerror(-r));
    }
    // This match is required and its failure fails open(). The session match below is optional, so
    // its result is not looked at.
    r = sd_bus_match_signal(impl->bus, &impl->sleepSlot, "org.freedesktop.login1",
                            "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "PrepareForSleep", Impl::onPrepareForSleep, impl.get());
    if (r < 0) return std::unexpected(std::string("PrepareForSleep: ") + std::strerror(-r));
    // The session object of this process; without one (a service, a container) only sleep and
    // wake are watched.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(impl->bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "GetSessionByPID", &error, &reply, "u",
                           static_cast<std::uint32_t>(getpid())) >= 0) {
        const char* path = nullptr;
        // `path` points into the reply, so it must be used before the reply is released below.
        if (sd_bus_message_read(reply, "o", &path) >= 0 && path)
            sd_bus_match_signal(impl->bus, &impl->sessionSlot, "org.freedesktop.login1", path,
                                "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                Impl::onSessionProperties, impl.get());
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // The constructor is private, which is why make_unique cannot be used.
    return std::unique_ptr<LinuxLogindSessionEvents>(new LinuxLogindSessionEvents(std::move(impl)));
}

LinuxLogindSessionEvents::LinuxLogindSessionEvents(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
// Defined here rather than in the header because destroying the unique_ptr needs the complete
// Impl.
LinuxLogindSessionEvents::~LinuxLogindSessionEvents() = default;

std::uint64_t LinuxLogindSessionEvents::addObserver(SessionEvent event,
                                                    std::function<void()> observer) {
    impl_->observers[impl_->next] = {event, std::move(observer)};
    return impl_->next++;
}

// An unknown or already removed token does nothing.
void LinuxLogindSessionEvents::removeObserver(std::uint64_t token) {
    impl_->observers.erase(token);
}

int LinuxLogindSessionEvents::fd() const {
    return sd_bus_get_fd(impl_->bus);
}

// A positive result means that some work was done and there may be more; 0 or an error ends the
// loop. What is left after 256 rounds waits for the next call.
void LinuxLogindSessionEvents::process() {
    // Bounded: a flood of messages must not keep the main thread here.
    for (int i = 0; i < 256 && sd_bus_process(impl_->bus, nullptr) > 0; ++i) {
    }
}

}  // namespace duvela::platform
