// The engine's configuration as the application model builds it when accepting starts: ports,
// frame rate, codec, quality, text size, linger time, refresh rate, display name, the keys the
// stream server accepts and the input switches. The engine keeps its own copy for its whole life.
//
// The pairing key and the link secrets are secrets: the type has no printed or JSON form, and
// nothing logs them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaMacCore/Display/DisplayArrangement.h"
#include "DuvelaMacCore/Display/VirtualDisplayConfig.h"
#include "DuvelaMacCore/Transport/DeviceLookup.h"
#include "DuvelaMacCore/Transport/VideoCodec.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/StreamQuality.h"

namespace duvela {

struct EngineOptions {
    std::optional<std::string> bonjourName;
    std::uint16_t tcpPort = 0;
    std::optional<bool> directConnectSetting;
    std::int64_t fps = 60;
    VideoCodec codec = VideoCodec::hevc;
    StreamQuality quality = StreamQuality::standard;
    TextSizePreference textSize = TextSizePreference::standard;
    bool textSizePending = false;
    // Given to the server as 0 whenever the TCP port is 0.
    std::uint16_t udpPort = 0;
    std::optional<PhonePlacement> placement;  // absent: automatic
    std::int64_t datagramSize = 1200;
    std::int64_t maxInFlight = 2;
    bool multiStream = true;
    ResolutionPreset initialPreset{1068, 751};
    double lingerS = 30.0;
    bool gpuWarmup = false;
    double displayRefresh = 60.0;
    bool liveRefreshChange = false;
    bool logRemoteFrames = false;
    std::string displayName = "Duvela";
    std::optional<Bytes> pairingKey;
    std::vector<Bytes> linkSecrets;
    std::optional<std::string> macID;
    // Phones outside the local network are refused unless this is turned off.
    bool localNetworkOnly = true;
    bool peerToPeer = false;
    std::function<std::vector<std::string>()> receiverHosts;
    // Answers for a phone's device id whether it is a paired device and with which link secret;
    // called on the stream server's queue. Without one no phone is admitted.
    std::function<DeviceLookup(const std::string& deviceID)> deviceVerifier;
    std::int64_t pairingVersion = 1;
    bool acceptPointerInput = false;
    bool acceptKeyboardInput = false;
    std::set<std::string> viewOnlyDevices;
    // Admits a phone whose device was not verified. Only tests set it: in the application every
    // phone must be a paired device that the device verifier knows.
    bool allowUnverifiedReceivers = false;

    struct Invalid {
        std::string field;
        std::string description() const;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };

    // The options with the linger time made valid, or the first field whose value no chain could
    // be built with (frame rate, datagram size, frames in flight, initial size, display refresh).
    std::expected<EngineOptions, Invalid> validated() const;
};

}  // namespace duvela
