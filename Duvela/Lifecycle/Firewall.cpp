// The firewall reading the launch forces and the panel asks for, of the ports the listeners are on
// now and the interface phones are offered: the tool runs on a thread of its own, and only one
// reading runs at a time; the result comes back on the main queue. A listener moving to another
// port, or phones being offered another interface, calls for a new reading.
#include <thread>

#include "Duvela/Model/MacAppModel.h"

namespace duvela {

namespace {

constexpr std::chrono::seconds recentReading{30};

}  // namespace

FirewallTarget MacAppModel::firewallTarget() const {
    FirewallTarget target;
    target.tcpPort = state_.tcpPort.value_or(services_.acceptPort);
    // Until the video listener is bound it is taken to be where it asked to be, beside control.
    target.udpPort = state_.udpPort.value_or(target.tcpPort);
    // The first address is the one phones are offered first; its interface's zone is theirs.
    if (!state_.addresses.empty()) target.interface = state_.addresses.front().interface;
    return target;
}

void MacAppModel::checkFirewall(bool force) {
    if (isDemo() || state_.firewallChecking || !services_.readFirewall || !services_.main) return;
    const FirewallTarget target = firewallTarget();
    // A reading from the future also counts as recent; one of a port a listener left, or of an
    // interface phones are no longer offered, does not.
    if (!force && state_.firewallCheckedAt && now() - *state_.firewallCheckedAt < recentReading &&
        firewallReadTarget_ == target)
        return;
    set(&ModelState::firewallChecking, true);
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    auto work = [weak, read = services_.readFirewall, main = services_.main,
                 path = services_.bundlePath, target, force] {
        const FirewallState reading = read(path, target);
        main->post([weak, reading, target, force] {
            if (auto model = weak.lock()) model->applyFirewallState(reading, target, force);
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

void MacAppModel::applyFirewallState(FirewallState reading, FirewallTarget target, bool force) {
    set(&ModelState::firewallChecking, false);
    set(&ModelState::firewallCheckedAt, std::optional<Date>(now()));
    firewallReadTarget_ = target;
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
    // A listener moved, or the offered interface changed, while the firewall was read: the
    // reading is of what phones no longer meet.
    if (firewallReadTarget_ != firewallTarget())
        later([](MacAppModel& model) { model.checkFirewall(false); });
}

void MacAppModel::recheckFirewallIfTargetMoved() {
    if (firewallReadTarget_ && *firewallReadTarget_ != firewallTarget()) checkFirewall(false);
}

}  // namespace duvela
