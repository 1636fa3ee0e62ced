// The firewall reading the launch forces and the panel asks for: the tool runs on a thread of its
// own, and only one reading runs at a time; the result comes back on the main queue.
#include <thread>

#include "Duvela/Model/MacAppModel.h"

namespace duvela {

namespace {

constexpr std::chrono::seconds recentReading{30};

}  // namespace

void MacAppModel::checkFirewall(bool force) {
    if (isDemo() || state_.firewallChecking || !services_.readFirewall || !services_.main) return;
    // A reading from the future also counts as recent.
    if (!force && state_.firewallCheckedAt && now() - *state_.firewallCheckedAt < recentReading)
        return;
    set(&ModelState::firewallChecking, true);
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    auto work = [weak, read = services_.readFirewall, main = services_.main,
                 path = services_.bundlePath, force] {
        const FirewallState reading = read(path);
        main->post([weak, reading, force] {
            if (auto model = weak.lock()) model->applyFirewallState(reading, force);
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

void MacAppModel::applyFirewallState(FirewallState reading, bool force) {
    set(&ModelState::firewallChecking, false);
    set(&ModelState::firewallCheckedAt, std::optional<Date>(now()));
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
}

}  // namespace duvela
