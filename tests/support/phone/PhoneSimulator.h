// A phone for tests, built from the wire protocol alone: what the real phone app does towards a
// stream server, step by step, under the test's control.
//
//   auto phone = PhoneSimulator::make(identity, {queue, dialer, serverEndpoint});
//   phone->connect();                  // TLS-PSK control connection under the link identity
//   phone->sendHello();                // hello with the device proof over this connection
//   ... wait for phone->streamConfig(); phone->macProofVerified() checks the Mac's proof
//   phone->openVideo();                // DTLS flow from the same host to the configured port
//   phone->sendUDPHello();             // the session id on the video path
//   phone->send(ControlMessage::...)   // geometry, statistics, pointer, keyboard, bye, ...
//
// Received control messages are decoded and kept; video fragments go through a Reassembler whose
// NACK requests are sent back; clock pings can be sent and their pongs are kept. Misbehaviour is
// scripted by what the test calls and does not call: a proof over another key or another
// connection, no hello, silence, raw garbage bytes, a second simulator as a second phone.
//
// Everything runs on the queue it is given: a manual queue (the test drives the clock, e.g. with
// ManualClock::runUntil) against the in-memory network, or an Asio queue against real sockets on
// loopback (the test waits with waitUntil). Thread-safe; what it observed is read under its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/ClockSample.h"
#include "DuvelaProtocol/ControlMessage.h"
#include "DuvelaProtocol/ControlStreamDecoder.h"
#include "DuvelaProtocol/Reassembler.h"
#include "Platform/Net/Connection.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::testing {

class PhoneSimulator : public std::enable_shared_from_this<PhoneSimulator> {
  public:
    // Who the phone is: the paired device and its link secret, and what its hello says.
    struct Identity {
        std::string deviceID = "7F1C2B9E-PHONE-ONE";
        Bytes linkSecret = Bytes(32, 0x5A);
        std::string clientName = "Test iPhone";
        std::optional<std::string> deviceModel = "iPhone16,1";
        std::optional<std::string> systemVersion = "18.2";
        std::optional<std::string> appVersion = "1.4 (210)";
        std::uint8_t protocolVersion = 1;
        std::vector<std::string> features = defaultFeatures();

        static std::vector<std::string> defaultFeatures();
    };

    // Where it runs and how it reaches the server.
    struct Network {
        std::shared_ptr<platform::Queue> queue;
        platform::ConnectionFactory dial;
        std::string serverHost = "127.0.0.1";
        std::uint16_t tcpPort = 0;
    };

    // The proof its hello carries.
    enum class Proof {
        valid,         // HMAC of this connection's channel binding under the link secret
        wrongSecret,   // the same over another secret
        otherBinding,  // made for another connection (see `proofBinding`)
        none,          // no proof at all
    };
    struct HelloOptions {
        Proof proof = Proof::valid;
        std::optional<Bytes> proofBinding;  // for otherBinding
        bool withDeviceID = true;
    };

    static std::shared_ptr<PhoneSimulator> make(Identity identity, Network network);
    ~PhoneSimulator();

    // MARK: control channel
    void connect();
    void sendHello();
    void sendHello(HelloOptions options);
    void send(const ControlMessage& message);
    // Bytes as they are, e.g. garbage or a broken frame.
    void sendRaw(Bytes bytes);
    // Closes the control connection (and the video flow).
    void close();

    // MARK: video path
    // Dials the server's UDP port from the stream configuration (or `port`) with DTLS.
    void openVideo(std::optional<std::uint16_t> port = std::nullopt);
    // The session id of the stream configuration unless another is given.
    void sendUDPHello(std::optional<std::uint32_t> session = std::nullopt);
    void sendClockPing();
    void sendDatagram(Bytes datagram);
    // Loses this share of the received video fragments at random (drawn from `seed`), as a lossy
    // network would; 0 turns it off. Lost fragments are counted, not observed.
    void setVideoLoss(double fraction, std::uint32_t seed = 1);

    // MARK: what it observed
    struct Observed {
        platform::ConnectionState controlState = platform::ConnectionState::setup;
        std::optional<platform::NetError> controlError;
        bool controlEnded = false;  // the server closed the stream
        std::vector<ControlMessage> messages;
        std::optional<StreamConfigMessage> streamConfig;
        std::optional<bool> macProofVerified;
        std::optional<Bytes> channelBinding;
        platform::ConnectionState videoState = platform::ConnectionState::setup;
        std::optional<std::uint16_t> videoCipher;
        std::vector<PacketHeader> datagrams;  // every video-channel header received
        std::int64_t fragmentsLost = 0;       // fragments lost on purpose (setVideoLoss)
        std::vector<AssembledFrame> frames;
        std::vector<Reassembler::NackRequest> nacksSent;
        std::vector<ClockSample> clockSamples;
    };
    Observed observed() const;
    // Waits in real time until `predicate` holds on what was observed (loopback tests). The
    // limit is only a guard against a hang: a loaded machine must never reach it.
    bool waitUntil(const std::function<bool(const Observed&)>& predicate,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The kinds of the received control messages, in order.
    std::vector<ControlMessage::Kind> messageKinds() const;

  private:
    PhoneSimulator(Identity identity, Network network);

    void readControl();
    void controlReceived(std::optional<Bytes> data, bool complete,
                         std::optional<platform::NetError> error);
    void readVideo();
    void videoReceived(Bytes datagram);
    void pollNacks();
    void armNackPoll();
    template <class F>
    void update(F&& change);
    // The queue's work: from the queue itself through its raw pointer, else through a lock.
    void post(std::function<void()> task);
    // Only on the queue, where it is alive.
    platform::Queue& queue() const { return *rawQueue_; }
    std::shared_ptr<platform::Connection> dialChannel(platform::Transport transport,
                                                      std::uint16_t port);

    const Identity identity_;
    Network network_;
    std::weak_ptr<platform::Queue> queue_;
    platform::Queue* rawQueue_;

    // On the queue.
    std::shared_ptr<platform::Connection> control_;
    std::shared_ptr<platform::Connection> video_;
    ControlStreamDecoder decoder_;
    Reassembler reassembler_;
    platform::Timer nackTimer_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Observed observed_;
    double videoLoss_ = 0;
    std::mt19937 lossRandom_;
};

}  // namespace duvela::testing
