#pragma once
// The host's end of every conversation with a phone being served: a TLS-PSK control listener
// (length-prefixed JSON control messages), a DTLS-PSK video listener (44-byte-header datagrams),
// one Bonjour service, admission of control connections (local network, blocks, pending slots,
// handshake deadline, cipher check, busy rules), the hello with its device proof bound to the TLS
// channel, at most one receiver session at a time, its control loop and messages, and its video
// path. It is also the sender pipeline's FrameSink.
//
// Owned by the display share engine, which builds one per accepting period with its two delegates
// (StreamServerDelegates.h), sets the firewall flag and the sender pipeline, calls start once and
// stop once. Threading: every listener, connection and timer handler, every delegate call and the
// body of every public operation runs on the server queue ("duvela.server"); datagram batches run
// on the send queue ("duvela.server.send"). Values other threads read live in cells (one mutex
// each, never two held at once). Handlers hold the server weakly: once the owner releases it, late
// events do nothing. The queues, the listener and advertiser factories and the clock (HostClock)
// come from the owner, so tests run the timing rules in virtual time over the in-memory network.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaCommon/LocalNetwork.h"
#include "DuvelaCommon/LogThrottle.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Transport/DeviceLookup.h"
#include "DuvelaMacCore/Transport/FrameSink.h"
#include "DuvelaMacCore/Transport/PendingSlots.h"
#include "DuvelaMacCore/Transport/ReceiverPeer.h"
#include "DuvelaMacCore/Transport/ServerStartError.h"
#include "DuvelaMacCore/Transport/StreamServerDelegates.h"
#include "DuvelaProtocol/ControlMessage.h"
#include "DuvelaProtocol/ControlStreamDecoder.h"
#include "DuvelaProtocol/PacketHeader.h"
#include "DuvelaProtocol/PairingNames.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"
#include "Platform/Net/ServiceAdvertiser.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class SenderPipeline;

class StreamServer final : public FrameSink, public std::enable_shared_from_this<StreamServer> {
  public:
    // The engine's device verifier's answer for a device id.
    using DeviceLookup = duvela::DeviceLookup;

    struct Options {
        std::optional<std::string> bonjourName;
        std::uint16_t tcpPort = 0;
        std::uint16_t udpPort = 0;
        bool peerToPeer = false;
        // Connections arriving over another kind of interface ("wifi", "wiredEthernet",
        // "loopback", "other") are refused; none: any.
        std::optional<std::string> requiredInterfaceType;
        bool refuseWhileBusy = false;
        std::optional<Bytes> pairingKey;
        std::vector<Bytes> linkSecrets;
        std::optional<std::string> macID;
        bool localNetworkOnly = false;
        std::function<bool(const platform::Endpoint&)> localCheck;
        // Called on the server queue. Without one every hello is refused, unless the test-only
        // switch below lets hellos pass unchecked.
        std::function<DeviceLookup(const std::string& deviceID)> deviceVerifier;
        std::int64_t pairingVersion = 1;
        // Tests of the wire only: a server without a device verifier accepts any hello unchecked
        // (and says so in "server_security"). Never set in the application.
        bool acceptUncheckedDevicesForTesting = false;

        static Options standard() { return Options{}; }
    };

    using StartError = ServerStartError;

    // What the server needs of the program: its two queues, the network and the advertiser.
    struct Services {
        std::shared_ptr<platform::Queue> queue;      // "duvela.server"
        std::shared_ptr<platform::Queue> sendQueue;  // "duvela.server.send"
        platform::ListenerFactory makeListener;
        std::function<std::shared_ptr<platform::ServiceAdvertiser>(
            std::shared_ptr<platform::Queue>)>
            makeAdvertiser;
        // Runs a task on the server queue and returns once it has run (stop). The program's posts
        // and waits; a test on a manual queue posts and runs its clock.
        std::function<void(std::function<void()>)> runAndWait;
        // The subnets of this computer's interfaces, for the local-network test; by default
        // those of the interfaces.
        std::function<std::vector<LocalNetwork::Subnet>()> subnets;
    };

    static constexpr std::string_view serviceType = bonjourServiceType;

    using Completion = StreamServerEvents::Completion;
    // The owner's two delegates; either may be absent, and its calls are then dropped.
    struct Delegates {
        std::shared_ptr<StreamServerEvents> events;
        std::shared_ptr<StreamServerFastPath> fastPath;
    };

    // The owner gives its delegates, the queues, the listener factory and the advertiser factory.
    static std::shared_ptr<StreamServer> make(Options options, std::shared_ptr<RunLogger> logger,
                                              Delegates delegates, Services services);
    ~StreamServer() override;

    // MARK: lifecycle
    // On the owner's thread, once.
    std::expected<void, StartError> start();
    // Carried out on the server queue while the caller waits; never call it on that queue.
    void stop(const std::string& reason);
    void setFirewallFlag(bool flag);
    // The sender pipeline that answers the phone's NACKs and key-frame requests; none drops them.
    // Any thread.
    void setVideoSender(std::weak_ptr<SenderPipeline> sender);

    // MARK: readers, any thread
    std::optional<std::uint16_t> boundTCPPort() const;
    std::optional<std::uint16_t> boundUDPPort() const;
    std::optional<std::string> serviceName() const;
    bool receiverAttached() const;
    bool receiverHasFeature(std::string_view feature) const;
    // The current session id, 0 for none (the sender pipeline's session-id provider).
    std::uint32_t currentSession() const;

    // MARK: FrameSink
    bool hasReceiver() const override { return receiverAttached(); }
    void sendDatagrams(DatagramBatch batch) override;

    // MARK: operations, any thread; each runs on the server queue
    void dropReceiver(std::string reason, std::string detail, double seconds);
    void dropDevice(std::string deviceID, std::string detail, double seconds);
    void closeReceiver(std::string reason);
    void sendByeAndClose(std::string reason);
    void sendSessionSettings(SessionSettingsMessage message);
    void sendKeyboardResult(KeyboardResultMessage message, std::uint32_t session);
    void sendPointerResult(std::string outcome);
    void sendKeyboardTarget(std::optional<bool> open, std::optional<std::string> name,
                            std::optional<bool> blocked, std::uint32_t session);
    void sendProblemMark(std::string code, std::function<void(bool delivered)> completion);
    void sendPause(bool paused, std::string reason);
    void checkSilence(double limitSeconds);
    void tick();
    void sendKeepalive();

    // Whether a phone with `features` may receive `message` (stop and the drops use it).
    static bool receiverAccepts(const ControlMessage& message,
                                const std::set<std::string>& features);

  private:
    using ConnectionPtr = std::shared_ptr<platform::Connection>;
    using Identity = const platform::Connection*;

    struct AcceptedDevice {
        std::string id;
        Bytes secret;
    };
    struct HandshakeFailures {
        std::int64_t count = 0;
        std::uint64_t since = 0;
        std::uint64_t logged = 0;
        std::int64_t tlsCount = 0;
    };
    // A connection refused as busy, read until its hello arrives.
    struct BusyProbe {
        ConnectionPtr connection;
        std::shared_ptr<Locked<ControlStreamDecoder>> decoder;
        std::optional<std::string> host;
        bool sameHost = false;
    };
    struct ProofOutcome {
        enum class Kind { accepted, rejected, unchecked };
        Kind kind = Kind::unchecked;
        std::string deviceID;
        Bytes secret;
        std::string reason;  // rejected
        bool removed = false;
    };

    StreamServer(Options options, std::shared_ptr<RunLogger> logger, Delegates delegates,
                 Services services);

    std::uint64_t now() const;
    void log(std::string_view event, LogFields fields = {}) const;
    // Runs `body` on the server queue with the server, if it still exists then.
    void onQueue(std::function<void(StreamServer&)> body);
    // The same after `delayNs`.
    void onQueueAfter(std::uint64_t delayNs, std::function<void(StreamServer&)> body);

    // Start and Bonjour (StreamServer.cpp).
    void listenerStateChanged(const std::string& kind, const platform::ListenerStateChange& change,
                              const std::shared_ptr<platform::Listener>& listener);
    platform::ServiceRecord makeService(const std::string& name, bool firewall) const;
    void serviceRegistrationChanged(const platform::ServiceAdvertiser::Event& event);
    void checkBonjourRegistered(const std::weak_ptr<platform::Listener>& listener);
    void updateTXTRecord(bool flag);
    void stopOnQueue(const std::string& reason);
    bool interfaceAllowed(const platform::Endpoint& endpoint) const;

    // Admission (StreamServerAdmission.cpp).
    void acceptControl(ConnectionPtr connection);
    void controlStateChanged(const platform::ConnectionStateChange& change, Identity identity,
                             const std::weak_ptr<platform::Connection>& weak, bool everReady);
    void handshakeDeadline(Identity identity, const std::weak_ptr<platform::Connection>& weak);
    void releaseSlot(Identity identity);
    void noteHandshakeFailure(const platform::Endpoint& remote, const platform::NetError& error);
    void adoptControl(const ConnectionPtr& connection);
    void refuseBusy(const ConnectionPtr& connection);
    void readBusyProbe(Identity identity);
    void busyProbeReceived(Identity identity, const ConnectionPtr& connection,
                           std::optional<Bytes> data, bool complete,
                           std::optional<platform::NetError> error);
    void answerBusyProbe(const BusyProbe& probe, const HelloMessage& hello);
    void busyProbeDeadline(Identity identity, const std::weak_ptr<platform::Connection>& weak);
    void resetSessionFields();
    void endReceiverSession(const std::string& reason,
                            const std::optional<ControlMessage>& lastMessage);
    bool isLocal(const platform::Endpoint& endpoint) const;

    // Hello, proof and session (StreamServerSession.cpp).
    void handleHello(const HelloMessage& hello, const ConnectionPtr& connection);
    ProofOutcome verifyDeviceProof(const HelloMessage& hello,
                                   const platform::Connection& connection) const;
    bool revalidateDevice(const std::string& when);
    void sendStreamConfig(const ConnectionPtr& connection);
    ReceiverPeer makePeer(const HelloMessage& hello, const platform::Connection& connection) const;
    void setReceiverFeatures(const std::optional<std::vector<std::string>>& features);

    // Control loop (StreamServerControl.cpp).
    void readControl(const ConnectionPtr& connection);
    void receiveControl(std::optional<Bytes> data, bool complete,
                        std::optional<platform::NetError> error, const ConnectionPtr& connection);
    void handleControlMessage(const ControlMessage& message, const ConnectionPtr& connection);
    void earlyInput(std::string_view kind);
    void noHelloTimeout(const std::weak_ptr<platform::Connection>& weak);
    void videoPathTimeout(const std::weak_ptr<platform::Connection>& weak, std::uint32_t session);

    // Messages to the receiver (StreamServerMessages.cpp).
    void sendControl(const ControlMessage& message, const ConnectionPtr& connection);
    void sendAndClose(const ControlMessage& message, const ConnectionPtr& connection);
    void dropReceiverNow(const std::string& reason, const std::string& detail, double seconds);
    std::optional<std::string> endpointHostText(const platform::Connection& connection) const;

    // Video path (StreamServerVideo.cpp).
    void acceptVideo(ConnectionPtr flow);
    void readVideo(const ConnectionPtr& flow);
    void receiveVideo(std::optional<Bytes> data, std::optional<platform::NetError> error,
                      const ConnectionPtr& flow);
    void handleVideoPacket(const PacketHeader& header, std::span<const std::uint8_t> payload,
                           const ConnectionPtr& flow);
    void udpHello(const PacketHeader& header, const ConnectionPtr& flow, std::uint64_t arrivalNs);
    // The send queue's lanes (StreamServerVideo.cpp).
    struct OutgoingBatch;
    struct SendLane;
    void queueBatch(SendLane& lane, DatagramBatch batch, std::uint64_t calledNs);
    void drainLane(SendLane& lane);
    // False when the batch has groups left to send after a pause.
    bool sendGroup(OutgoingBatch& outgoing);

    // MARK: fixed at construction
    const Options options_;
    const std::shared_ptr<RunLogger> logger_;
    const Services services_;
    const std::shared_ptr<StreamServerEvents> events_;
    const std::shared_ptr<StreamServerFastPath> fastPath_;
    std::set<std::string> linkIdentities_;

    // MARK: server queue only
    std::shared_ptr<platform::Listener> tcpListener_;
    std::shared_ptr<platform::Listener> udpListener_;
    std::shared_ptr<platform::ServiceAdvertiser> advertiser_;
    ConnectionPtr control_;
    ConnectionPtr video_;
    ControlStreamDecoder controlDecoder_;
    std::set<std::string> receiverFeatures_;
    std::map<std::string, std::uint64_t> blockedHosts_;
    std::uint32_t sessionID_ = 0;
    std::uint64_t lastHeardNs_ = 0;
    std::optional<std::string> controlHost_;
    bool helloSeen_ = false;
    bool helloAccepted_ = false;
    bool controlRejected_ = false;
    std::optional<AcceptedDevice> acceptedDevice_;
    std::int64_t notLocalRefusals_ = 0;
    std::uint64_t lastNotLocalLogNs_ = 0;
    std::int64_t pointerResultsSent_ = 0;
    std::uint64_t lastPointerResultNs_ = 0;
    std::int64_t pointerResultsSkipped_ = 0;
    std::int64_t earlyPointers_ = 0;
    std::uint64_t lastEarlyPointerLogNs_ = 0;
    PendingSlots<Identity> pendingSlots_{8, 2};
    std::unordered_map<Identity, ConnectionPtr> pendingConnections_;
    std::set<Identity> becameReady_;
    LogThrottle pendingEvictLog_{60.0, 1};
    std::int64_t handshakeTimeouts_ = 0;
    std::uint64_t lastHandshakeTimeoutLogNs_ = 0;
    std::map<std::string, HandshakeFailures> handshakeFailures_;
    LogThrottle handshakeFailedLog_{60.0, 5};
    LogThrottle blockedLog_{60.0, 1};
    std::unordered_map<Identity, BusyProbe> busyProbes_;
    bool receiverClosedByUser_ = false;
    std::int64_t pendingUDP_ = 0;
    std::unordered_map<Identity, ConnectionPtr> pendingFlows_;
    LogThrottle udpRefusedLog_{60.0, 1};
    bool started_ = false;
    bool stopped_ = false;

    // MARK: send queue only
    // A batch on its way out: the flow it started on and the next datagram to send.
    struct OutgoingBatch {
        DatagramBatch batch;
        ConnectionPtr flow;
        std::size_t next = 0;
        bool started = false;
        std::uint64_t calledNs = 0;
        std::uint64_t startNs = 0;
    };
    // Batches in the order handed over; while a paced one rests between groups, the lane waits
    // on a delayed task, so the queue is free for the other lane. Frames go through one lane
    // and repairs through the other: a repair may pass a frame being paced, and frames stay in
    // order.
    struct SendLane {
        std::deque<OutgoingBatch> batches;
        bool resting = false;
    };
    SendLane frameLane_;
    SendLane repairLane_;

    // MARK: cells
    Locked<ConnectionPtr> videoForSending_;
    Locked<std::set<std::string>> featureMirror_;
    Locked<std::pair<std::optional<std::uint16_t>, std::optional<std::uint16_t>>> ports_;
    Locked<bool> hasReceiver_;
    Locked<std::uint32_t> currentSession_;
    Locked<std::optional<std::string>> registeredName_;
    Locked<bool> firewallFlag_;
    Locked<std::weak_ptr<SenderPipeline>> videoSender_;
};

}  // namespace duvela
