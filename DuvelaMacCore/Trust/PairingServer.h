// The pairing server: answers the phone that scanned the Mac's pairing QR code. Its own TCP
// listener accepts TLS with one pre-shared key derived from the ticket's one-time token; a local
// phone sends one pair request, the owner decides, and the server sends the grant (or a decline)
// and settles its delivery: by the phone's receipt when it announced "pairReceipt", else by the
// send completing. Every grant ends in exactly one `onGranted` or `onUndelivered` for its device
// id; with `singleUse` the ticket grants one phone only.
//
// The pairing flow makes one server per ticket, sets the callbacks, starts it, and stops it when
// it replaces or withdraws the ticket; a stopped server is never started again. All state lives on
// the server's serial queue ("duvela.pairing"): listener, connection and timer handlers and the
// owner's replies all run there; only the bound port is read from other threads. Handlers hold the
// server weakly, so a released server goes quiet. `stop` and `isBusy` wait for the queue and must
// not be called on it. The token, the grant's secrets and proofs are never logged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaCommon/LocalNetwork.h"
#include "DuvelaCommon/LogThrottle.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Transport/PendingSlots.h"
#include "DuvelaProtocol/ControlStreamDecoder.h"
#include "DuvelaProtocol/PairGrantMessage.h"
#include "DuvelaProtocol/PairRequestMessage.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"
#include "Platform/Net/MemoryNet.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class PairingServer : public std::enable_shared_from_this<PairingServer> {
  public:
    static constexpr std::string_view queueName = "duvela.pairing";
    static constexpr std::uint16_t initialPort = 47124;

    struct Options {
        Bytes token;
        bool localNetworkOnly = true;
        double requestTimeoutS = 10.0;
        int maxConnections = 8;
        int maxPerHost = 2;
        double handshakeTimeoutS = 3.0;
        // Only tests turn this off.
        bool singleUse = true;
        double receiptTimeoutS = 10.0;
        std::uint16_t port = 0;

        explicit Options(Bytes token) : token(std::move(token)) {}
    };

    struct Request {
        PairRequestMessage message;
        // The peer's host text, "-" when it has none.
        std::string host;
        // The channel binding of this TLS connection, for checking a replacing phone's proof.
        std::optional<Bytes> exporter;
    };

    struct Reply {
        enum class Kind { grant, decline };
        Kind kind = Kind::decline;
        std::optional<PairGrantMessage> grantMessage;
        std::string reason;  // decline: one of the pair-decline reasons

        static Reply grant(PairGrantMessage message) {
            return {Kind::grant, std::move(message), {}};
        }
        static Reply decline(std::string reason) {
            return {Kind::decline, std::nullopt, std::move(reason)};
        }
        // A grant when there is one, else a decline with "other".
        static Reply from(std::optional<PairGrantMessage> message);
    };
    // Callable once, from any thread, at any later time; keeps the server and the connection alive
    // until it is called or released.
    using ReplyCallback = std::function<void(Reply)>;

    // What the server runs on; the defaults are the application's.
    struct Environment {
        // Both given by the owner: the serial queue ("duvela.pairing") and the listener factory.
        std::shared_ptr<platform::Queue> queue;
        platform::ListenerFactory makeListener;
        std::function<std::vector<LocalNetwork::Subnet>()> localSubnets;  // default: this host's
    };

    static std::shared_ptr<PairingServer> make(Options options, std::shared_ptr<RunLogger> logger,
                                               Environment environment = {});
    ~PairingServer();

    // Set after construction and before start.
    std::function<void(Request, ReplyCallback)> onRequest;
    std::function<void(std::uint16_t)> onReady;
    std::function<void(std::string)> onFailed;
    std::function<void(std::string)> onGranted;
    // On the queue, except the calls `stop` makes, which run on the thread that called it.
    std::function<void(std::string)> onUndelivered;

    // Creates the listener and starts it on the queue; call once, on the owner's thread.
    std::expected<void, platform::NetError> start();
    // Closes the listener and every connection, then reports the grants still being delivered as
    // undelivered. Waits for the queue; never call it on the queue.
    void stop();
    // A connection is ready, a request is with the owner or a grant is being delivered. Waits for
    // the queue; never call it on the queue.
    bool isBusy() const;
    std::optional<std::uint16_t> boundPort() const { return boundPort_.get(); }

    const Options& options() const { return options_; }
    const std::shared_ptr<platform::Queue>& queue() const { return queue_; }

  private:
    using Identity = const platform::Connection*;
    using ConnectionPtr = std::shared_ptr<platform::Connection>;
    using WeakConnection = std::weak_ptr<platform::Connection>;

    PairingServer(Options options, std::shared_ptr<RunLogger> logger, Environment environment);

    // Runs `body` on the queue and waits for it.
    void onQueueAndWait(const char* what, const std::function<void()>& body) const;
    std::uint64_t nowNs() const { return queue_->nowNs(); }
    // Runs `task` on the queue `seconds` from now if the server is still there.
    void after(double seconds, std::function<void(PairingServer&)> task);
    bool isCurrent(const WeakConnection& weak, ConnectionPtr& out) const;

    // Listener and admission.
    void listenerStateChanged(const platform::ListenerStateChange& change);
    void accept(ConnectionPtr connection);
    void refuse(const ConnectionPtr& connection);
    void connectionStateChanged(const ConnectionPtr& connection,
                                const platform::ConnectionStateChange& change);
    void handshakeTimedOut(const ConnectionPtr& connection);
    void requestTimedOut(const ConnectionPtr& connection);
    void drop(const ConnectionPtr& connection);

    // Request, grant and receipt.
    void readRequest(const ConnectionPtr& connection, ControlStreamDecoder decoder);
    void receiveRequest(const ConnectionPtr& connection, ControlStreamDecoder decoder,
                        std::optional<Bytes> data, bool complete,
                        std::optional<platform::NetError> error);
    void handleMessage(const ConnectionPtr& connection, const ControlMessage& message);
    void reply(const ConnectionPtr& connection, Reply reply, bool receipt);
    void sendDecline(const ConnectionPtr& connection, const std::string& reason);
    void grantSent(const ConnectionPtr& connection, const std::string& deviceID, bool receipt,
                   std::optional<platform::NetError> error);
    void readReceipt(const ConnectionPtr& connection, ControlStreamDecoder decoder,
                     std::string deviceID);
    void checkReceipt(const ConnectionPtr& connection, ControlStreamDecoder decoder,
                      const std::string& deviceID, std::optional<Bytes> data, bool complete,
                      std::optional<platform::NetError> error);
    void receiptTimedOut(const ConnectionPtr& connection);
    void dropLater(const ConnectionPtr& connection, double seconds);

    void log(std::string_view event, LogFields fields = {}) {
        logger_->log(event, std::move(fields));
    }

    const Options options_;
    const std::shared_ptr<RunLogger> logger_;
    const std::shared_ptr<platform::Queue> queue_;
    const platform::ListenerFactory makeListener_;
    const std::function<std::vector<LocalNetwork::Subnet>()> localSubnets_;

    // On the queue only (start aside, which runs before the listener does).
    std::shared_ptr<platform::Listener> listener_;
    std::map<Identity, ConnectionPtr> connections_;
    PendingSlots<Identity> pendingSlots_;
    // Each lets 5 lines through per 60 s.
    LogThrottle evictedLog_{60.0, 5};
    std::optional<std::uint64_t> lastBusyLogNs_;
    LogThrottle refusedLog_{60.0, 5};
    LogThrottle failedLog_{60.0, 5};
    LogThrottle timeoutLog_{60.0, 5};
    std::set<Identity> ready_;
    bool granted_ = false;
    std::map<Identity, std::string> delivering_;
    bool inFlight_ = false;

    Locked<std::optional<std::uint16_t>> boundPort_;
};

}  // namespace duvela
