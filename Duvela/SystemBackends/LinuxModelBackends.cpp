/*
 * Connects the model to the desktop's Wi-Fi, display, power and session sources.
 * `addLinuxBackends` fills the empty service slots with closures that share ownership of their
 * readers, and sets up descriptor watches that let the buses and the display be processed on the
 * main queue. `observe` comes afterwards, once a model exists, and routes power changes and
 * session events to it. The model is held weakly throughout, so these backends never keep it
 * alive.
 */
#include "Duvela/SystemBackends/LinuxModelBackends.h"

#include "DuvelaMacCore/Rate/WiFiBandCheck.h"
#include "Platform/Desktop/ContinuousClock.h"
#include "Platform/Desktop/LinuxDesktopAccess.h"
#include "Platform/Desktop/LinuxScreenSaverEvents.h"
#include "Platform/Display/LinuxLogindSessionEvents.h"
#include "Platform/Power/LinuxPowerProfiles.h"
#include "Platform/Runtime/DescriptorWatch.h"
#include "Platform/System/LinuxWiFiReader.h"

namespace duvela {

// The state shared by the backends object and the watch callbacks. The callbacks hold it weakly,
// because it owns the watches and a strong reference would form a cycle.
struct LinuxModelBackends::Parts {
    std::shared_ptr<platform::MainQueue> main;
    std::shared_ptr<platform::PowerMode> power;
    std::shared_ptr<platform::SessionEvents> sessionEvents;
    std::vector<std::unique_ptr<platform::DescriptorWatch>> watches;
    std::vector<std::uint64_t> observerTokens;
    std::weak_ptr<MacAppModel> model;
    // The value last seen, against which the next reading is compared.
    bool lowPower = false;

    // Without a power source the answer is false.
    bool readLowPower() const { return power && power->lowPowerMode(); }

    // Reacts to a turn, not to each wake-up: readings of false, false, true, true lead to a single
    // call of the model. The new value is stored first, so a call that comes back here during the
    // handler finds no change.
    void powerMayHaveChanged() {
        const bool now = readLowPower();
        if (now == lowPower) return;
        lowPower = now;
        if (auto m = model.lock()) m->handlePowerStateChange();
    }

    // Follows a bus or display connection from the main queue; the reader ends with these parts.
    template <class Reader>
    void follow(const std::shared_ptr<Reader>& reader, std::weak_ptr<Parts> weak, bool power) {
        // A reader without a descriptor, or a setup without a queue, is simply not followed; its
        // slots can still be read on demand.
        if (!main || reader->fd() < 0) return;
        auto watch = platform::DescriptorWatch::start(
            *main, reader->fd(), [reader = std::weak_ptr<Reader>(reader), weak, power] {
                // Holding the reader strongly for the length of the call keeps it from ending in
                // the middle of `process`.
                auto strong = reader.lock();
                if (!strong) return;
                strong->process();
                // Only the power reader needs the comparison afterwards; session readers report
                // through the observers added in `observe`.
                if (!power) return;
                if (auto parts = weak.lock()) parts->powerMayHaveChanged();
            });
        if (watch) watches.push_back(std::move(watch));
    }
};

LinuxModelBackends::LinuxModelBackends() = default;

LinuxModelBackends::~LinuxModelBackends() {
    // The parts are assigned last in `addLinuxBackends`, so an exception before that destroys an
    // object without any.
    if (!parts_) return;
    // The event source may belong to the caller and outlive this object, so its observers are
    // taken off explicitly.
    if (parts_->sessionEvents)
        for (const auto token : parts_->observerTokens)
            parts_->sessionEvents->removeObserver(token);
    // The watches go before the readers they follow.
    parts_->watches.clear();
}

void LinuxModelBackends::powerMayHaveChanged() {
    parts_->powerMayHaveChanged();
}

void LinuxModelBackends::observe(const std::shared_ptr<MacAppModel>& model) {
    parts_->model = model;
    // Takes the present value as the starting point, so the model hears only of later changes.
    parts_->lowPower = parts_->readLowPower();
    // Tokens already present mean the observers are in place, so a repeated call does not register
    // them twice.
    if (!parts_->sessionEvents || !parts_->observerTokens.empty()) return;
    // Builds one handler for each event with its flag fixed; a handler that runs after the model
    // has ended does nothing.
    const auto expirePairing = [weak = std::weak_ptr<MacAppModel>(model)](bool screensSleep) {
        return [weak, screensSleep] {
            if (auto m = weak.lock()) m->handleWorkspaceSleep(screensSleep);
        };
    };
    using platform::SessionEvent;
    auto& events = *parts_->sessionEvents;
    // A machine going to sleep blanks its screens first.
    parts_->observerTokens = {
        events.addObserver(SessionEvent::screensDidSleep, expirePairing(true)),
        events.addObserver(SessionEvent::willSleep, expirePairing(true)),
        events.addObserver(SessionEvent::sessionResignActive, expirePairing(false)),
    };
}

std::shared_ptr<LinuxModelBackends> addLinuxBackends(MacAppModel::Services& services,
                                                     LinuxSystemDeps deps) {
    // The constructor is private, which rules out `make_shared`; this function is a friend and may
    // use `new`.
    std::shared_ptr<LinuxModelBackends> backends(new LinuxModelBackends());
    auto parts = std::make_shared<LinuxModelBackends::Parts>();
    parts->main = deps.main;

    auto& system = services.system;
    const auto defaults = ModelSystem::linuxDefaults();
    if (!system.loginItemStatus) system.loginItemStatus = defaults.loginItemStatus;
    if (!system.computerName) system.computerName = defaults.computerName;

    // One reader serves both Wi-Fi slots and lives as long as a slot holds it.
    std::shared_ptr<platform::WiFiReader> wifi =
        deps.wifi ? deps.wifi : std::make_shared<platform::LinuxWiFiReader>();
    if (!system.wifiPowerOn)
        system.wifiPowerOn = [wifi] { return WiFiBandCheck::powerState(*wifi); };
    if (!system.wifiBand)
        system.wifiBand = [wifi]() -> std::optional<WiFiBand> {
            const auto current = WiFiBandCheck::currentWiFi(*wifi);
            if (!current) return std::nullopt;
            return current->band;
        };

    // The display's answers; without a display nothing may be posted or read.
    std::shared_ptr<platform::LinuxDesktopAccess> access;
    // When the display cannot be opened, `access` stays null and both closures below answer false.
    // They copy the pointer, so the opening has to come before them.
    if (auto opened = platform::LinuxDesktopAccess::open(deps.xDisplay))
        access = std::move(*opened);
    const auto mayPost = [access] { return access && access->mayPostEvents(); };
    const auto readable = [access] { return access && access->screenReadable(); };
    if (!system.mayPostEvents) system.mayPostEvents = mayPost;
    // Posting input is all the trust there is here: the two never differ.
    if (!system.accessibilityTrusted) system.accessibilityTrusted = mayPost;
    if (!services.screenCaptureGranted) services.screenCaptureGranted = readable;
    if (!services.requestScreenCaptureAccess) services.requestScreenCaptureAccess = readable;
    if (!services.requestPostEventAccess) services.requestPostEventAccess = mayPost;

    std::weak_ptr<LinuxModelBackends::Parts> weak = parts;
    parts->power = deps.power;
    // A given power source is not followed here, and with `systemBuses` off none is opened.
    if (!parts->power && deps.systemBuses) {
        std::shared_ptr<platform::LinuxPowerProfiles> profiles =
            platform::LinuxPowerProfiles::open(deps.busAddress);
        parts->follow(profiles, weak, true);
        parts->power = profiles;
    }
    // The closure copies the pointer, so this slot can be filled only after the power source is
    // settled.
    if (!system.lowPowerMode)
        system.lowPowerMode = [power = parts->power] { return power && power->lowPowerMode(); };
    if (!services.continuousNowNs)
        services.continuousNowNs = [] { return platform::continuousNowNs(); };

    parts->sessionEvents = deps.sessionEvents;
    // Given session events replace both the screen saver and logind.
    if (!parts->sessionEvents) {
        std::vector<std::shared_ptr<platform::SessionEvents>> sources;
        if (auto saver = platform::LinuxScreenSaverEvents::open(deps.xDisplay)) {
            std::shared_ptr<platform::LinuxScreenSaverEvents> events = std::move(*saver);
            parts->follow(events, weak, false);
            // The watch holds the reader weakly, so this list, handed on to the merged events,
            // carries the strong reference.
            sources.push_back(events);
        }
        if (deps.systemBuses) {
            if (auto logind = platform::LinuxLogindSessionEvents::open(deps.busAddress)) {
                std::shared_ptr<platform::LinuxLogindSessionEvents> events = std::move(*logind);
                parts->follow(events, weak, false);
                sources.push_back(events);
            }
        }
        // Made even when no source opened, so `observe` has an object to register with and simply
        // hears nothing.
        parts->sessionEvents = std::make_shared<platform::MergedSessionEvents>(std::move(sources));
    }
    backends->parts_ = parts;
    return backends;
}

}  // namespace duvela
