// The firewall reading the launch forces and the panel asks for, of the port the listener is on
// now: the tool runs on a thread of its own, and only one reading runs at a time; the result comes
// back on the main queue. The listener moving to another port calls for a new reading.
#include <thread>

#include "Duvela/Model/MacAppModel.h"

namespace duvela {

namespace {

constexpr std::chrono::seconds recentReading{30};

}  // namespace

std::uint16_t MacAppModel::firewallPort() const {
    return state_.tcpPort.value_or(services_.acceptPort);
}

void MacAppModel::checkFirewall(bool force) {
    if (isDemo() || state_.firewallChecking || !services_.readFirewall || !services_.main) return;
    const std::uint16_t port = firewallPort();
    // A reading from the future also counts as recent; one of a port the listener left does not.
    if (!force && state_.firewallCheckedAt && now() - *state_.firewallCheckedAt < recentReading &&
        firewallReadPort_ == port)
        return;
    set(&ModelState::firewallChecking, true);
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    auto work = [weak, read = services_.readFirewall, main = services_.main,
                 path = services_.bundlePath, port, force] {
        const FirewallState reading = read(path, port);
        main->post([weak, reading, port, force] {
            if (auto model = weak.lock()) model->applyFirewallState(reading, port, force);
        });
    };
    runInBackground(std::move(work));
}

void MacAppModel::runInBackground(std::function<void()> work) const {
    if (services_.background)
        services_.background(std::move(work));
    else
        std::thread(std::move(work)).detach();
}

void MacAppModel::applyFirewallState(FirewallState reading, std::uint16_t port, bool force) {
    set(&ModelState::firewallChecking, false);
    set(&ModelState::firewallCheckedAt, std::optional<Date>(now()));
    firewallReadPort_ = port;
    if (reading != state_.firewall || force) {
        const auto value = [](const std::optional<bool>& v) {
            return v ? JSONValue(*v) : JSONValue(nullptr);
        };
        log("firewall_state", {{"enabled", value(reading.enabled)},
                               {"block_all", value(reading.blockAll)},
                               {"app_blocked", value(reading.appBlocked)}});
    }
    set(&ModelState::firewall, reading);
    applyToEngine([&](EngineSettings& s) { s.firewallBlocked = reading.blocksIncoming(); });
    // The listener moved while the firewall was read: the reading is of the old port.
    if (port != firewallPort()) later([](MacAppModel& model) { model.checkFirewall(false); });
}

void MacAppModel::recheckFirewallIfPortMoved() {
    if (firewallReadPort_ && *firewallReadPort_ != firewallPort()) checkFirewall(false);
}

}  // namespace duvela
