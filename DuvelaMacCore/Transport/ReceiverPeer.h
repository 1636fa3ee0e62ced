#pragma once
// The connected phone as the stream server knows it: its cleaned name and texts, where it
// connects from and over what, what it supports, and the paired device its proof confirmed. Made
// by the stream server when a hello is accepted; the engine, its phases and the interface carry
// copies of it.

#include <optional>
#include <string>
#include <vector>

#include "DuvelaProtocol/ConnectionRoute.h"

namespace duvela {

struct ReceiverPeer {
    std::string clientName;
    std::optional<std::string> deviceModel;
    std::optional<std::string> systemVersion;
    // The remote endpoint as text ("192.0.2.7:51234"), "-" when none is known.
    std::string remote;
    std::optional<std::string> interfaceName;
    ConnectionRoute route = ConnectionRoute::other;
    std::vector<std::string> features;
    std::optional<std::string> deviceID;
    std::optional<std::string> appVersion;

    ReceiverPeer() = default;
    // The six fields fixed when the server makes a peer (demo scenes build peers this way too).
    ReceiverPeer(std::string clientName, std::optional<std::string> deviceModel,
                 std::optional<std::string> systemVersion, std::string remote,
                 std::optional<std::string> interfaceName, ConnectionRoute route)
        : clientName(std::move(clientName)),
          deviceModel(std::move(deviceModel)),
          systemVersion(std::move(systemVersion)),
          remote(std::move(remote)),
          interfaceName(std::move(interfaceName)),
          route(route) {}

    bool operator==(const ReceiverPeer& other) const {
        return clientName == other.clientName && deviceModel == other.deviceModel &&
               systemVersion == other.systemVersion && remote == other.remote &&
               interfaceName == other.interfaceName &&
               static_cast<ConnectionRoute::Value>(route) ==
                   static_cast<ConnectionRoute::Value>(other.route) &&
               features == other.features && deviceID == other.deviceID &&
               appVersion == other.appVersion;
    }
};

}  // namespace duvela
