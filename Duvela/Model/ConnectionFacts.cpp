/*
 * Copies part of the model's state, together with a clock reading the caller supplies, into a
 * plain record for the connection checks. Nothing is written back, and the function reads no clock
 * or system value of its own, so the same state and time give the same facts.
 */
#include "Duvela/Model/ConnectionFacts.h"

namespace duvela {

MacConnectionChecks::Facts connectionFacts(const ModelState& state,
                                           std::chrono::system_clock::time_point now) {
    MacConnectionChecks::Facts facts;
    facts.accepting = state.accepting;
    facts.localNetworkDenied = state.localNetworkDenied;
    facts.bonjourMissing = state.live.bonjourMissing;
    facts.firewall = state.firewall;
    facts.tcpPort = state.accepting ? state.tcpPort : std::nullopt;
    facts.udpPort = state.accepting ? state.udpPort : std::nullopt;
    facts.fixedPort = 47123;
    // Each address adds to one counter by its kind: two Wi-Fi addresses and one wired address
    // raise wifiAddresses by 2 and wiredAddresses by 1. There is no default case, so a new kind
    // needs its own counter here.
    for (const auto& address : state.addresses) {
        switch (address.kind) {
            case LocalAddress::Kind::wifi:
                ++facts.wifiAddresses;
                break;
            case LocalAddress::Kind::wired:
                ++facts.wiredAddresses;
                break;
            case LocalAddress::Kind::tethering:
                ++facts.tetheringAddresses;
                break;
            case LocalAddress::Kind::other:
                ++facts.otherAddresses;
                break;
        }
    }
    facts.directLinkOffered = state.directLinkOffered;
    facts.directConnect = state.directConnect;
    facts.directApplied = state.appliedDirectConnect;
    facts.hasPairedDevices = !state.devices.empty();
    facts.wifiPowerOn = state.wifiPowerOn;
    facts.wifiBand = state.wifiBand;
    facts.refusedNotLocalAt = state.live.refusedNotLocalAt;
    facts.refusedUnpairedAt = state.live.refusedUnpairedAt;
    facts.now = now;
    return facts;
}

}  // namespace duvela
