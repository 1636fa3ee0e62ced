// The panel's input over a model state and an updater state, for the tests of the panel's
// view models.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Duvela/Panel/Core/Notices.h"
#include "Duvela/Panel/Core/PanelInput.h"
#include "DuvelaProtocol/ManualAddress.h"

namespace duvela::panel::fixtures {

using Date = PanelInput::Date;
using Phase = ModelState::Phase;

inline const Date now = Date(std::chrono::seconds(1'800'000'000));

inline ReceiverPeer phone(std::string name = "Aya's iPhone",
                          ConnectionRoute route = ConnectionRoute::wifi) {
    return ReceiverPeer(std::move(name), "iPhone18,1", "27.2", "-", std::nullopt, route);
}

// A model state and updater state with the input built over them.
struct Fixture {
    ModelState state;
    AppUpdater::State updater;
    bool hasPairedOnce = true;
    bool loginSuggestion = false;
    Date at = now;

    Fixture() {
        state.hasScreenCapture = true;
        state.accepting = true;
        state.phase = Phase::listening();
        state.addresses = {{"wlan0", "192.0.2.4", 47123, LocalAddress::Kind::wifi}};
    }
    PanelInput input() const {
        PanelInput in(state, updater, at);
        in.hasPairedOnce = hasPairedOnce;
        in.showsLoginSuggestionInMenu = loginSuggestion;
        return in;
    }
    std::vector<std::string> noticeIDs() const {
        std::vector<std::string> ids;
        for (const auto& n : orderedNotices(input())) ids.push_back(n.id);
        return ids;
    }
};

// Every check of the connection card holds.
inline Fixture allChecksOk() {
    Fixture f;
    f.state.firewall = {false, false, false};
    f.state.tcpPort = ManualAddress::defaultPort;
    f.state.addresses = {{"wlan0", "192.0.2.4", 47123, LocalAddress::Kind::wifi}};
    f.state.directLinkOffered = true;
    f.state.directConnect = true;
    f.state.appliedDirectConnect = false;  // no phone is paired, so none is applied
    f.state.wifiPowerOn = true;
    f.state.wifiBand = WiFiBand::ghz5;
    return f;
}

}  // namespace duvela::panel::fixtures
