// What the stream server tells its owner, through two delegates given at construction. Every call
// comes on the server queue ("duvela.server").
//
// `StreamServerEvents`: the receiver's comings and goings, its requests of the display and the
// listeners' state; the owner handles them on its main queue, so it hops there itself and keeps
// each call short. `StreamServerFastPath`: what must not wait for the main queue: the stream
// configuration, input from the phone and its statistics. The phone's NACKs and key-frame requests
// go to the sender pipeline the server is given (`setVideoSender`), not to the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaMacCore/Transport/ReceiverPeer.h"
#include "DuvelaProtocol/ControlMessage.h"

namespace duvela {

class StreamServerEvents {
  public:
    using Completion = std::function<void()>;

    virtual ~StreamServerEvents() = default;

    // The hello was accepted: the owner readies the display for this phone, then calls `ready`
    // (from any thread) and the stream configuration goes out. False when the owner has nothing
    // to prepare: the configuration goes out at once.
    virtual bool prepareForReceiver(const ReceiverPeer& peer, Completion ready) = 0;
    // The video path is ready.
    virtual void receiverReady() = 0;
    virtual void receiverRefused(const std::string& host) = 0;
    virtual void refusedNotLocal() = 0;
    virtual void receiverDropped(const std::string& reason) = 0;
    virtual void receiverRefusedBusy(const std::string& host, bool sameReceiver) = 0;
    virtual void receiverUnpair(const std::string& deviceID) = 0;
    virtual void displayGeometry(const DisplayGeometryMessage& message) = 0;
    virtual void receiverSettings(const SessionSettingsMessage& message) = 0;
    virtual void wakeDisplay() = 0;
    // `error` as the logs say it, `shownError` in the words a person reads.
    virtual void listenerFailed(const std::string& kind, const std::string& error,
                                const std::string& shownError) = 0;
    virtual void listenerReady(const std::string& kind, std::optional<std::uint16_t> port) = 0;
    virtual void serviceRegistered(const std::string& name) = 0;
    virtual void bonjourMissing() = 0;
    virtual void localNetworkPolicy(bool denied) = 0;
};

class StreamServerFastPath {
  public:
    virtual ~StreamServerFastPath() = default;

    // None: the stream configuration cannot be made now (no capture), and the phone is dropped.
    virtual std::optional<StreamConfigMessage> streamConfig(std::uint32_t session,
                                                            std::uint16_t udpPort) = 0;
    virtual void pointer(const PointerEventMessage& message) = 0;
    // Any control message arrived.
    virtual void controlData() = 0;
    virtual void keyboard(const KeyboardInputMessage& message, std::uint32_t session) = 0;
    virtual void keyboardTarget(bool open, std::uint32_t session) = 0;
    virtual void receiverStats(const ReceiverStatsMessage& stats) = 0;
    virtual void receiverEvent(const ReceiverEventMessage& event) = 0;
    virtual void frameReports(const std::vector<FrameReport>& reports) = 0;
};

}  // namespace duvela
