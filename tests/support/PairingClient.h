// The pairing side of the phone simulator, written from the protocol alone: it dials the Mac's
// pairing port with TLS-PSK under the key derived from the ticket's token, sends its pair request
// in the control framing, reads the answer (a grant or a decline) and confirms a grant with its
// receipt, or, as a test asks, withholds it, names another device or closes instead.
//
// Header-only, so the test programs that use it bring the network layer themselves. Runs on a
// queue the test gives it (a manual queue with the in-memory network, or a real serial
// queue on loopback); its outcome is read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaCommon/SecureTransportLabels.h"
#include "DuvelaProtocol/ControlFraming.h"
#include "DuvelaProtocol/ControlStreamDecoder.h"
#include "DuvelaProtocol/PairGrantMessage.h"
#include "DuvelaProtocol/PairRequestMessage.h"
#include "DuvelaProtocol/PairingTicket.h"
#include "DuvelaProtocol/ProtocolFeature.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/Crypto.h"
#include "Platform/Net/MemoryNet.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::testing {

class PairingClient : public std::enable_shared_from_this<PairingClient> {
  public:
    enum class Receipt { send, withhold, wrongDevice, close };

    struct Options {
        std::string clientName = "Test Phone";
        std::optional<std::string> deviceModel = "iPhone15,2";
        bool announceReceipt = true;
        // Asks for a link key of its own ("linkKey"), as current phones do.
        bool linkKey = false;
        Receipt receipt = Receipt::send;
        // Sends the request's length prefix and body as two writes.
        bool splitRequest = false;
    };

    struct Outcome {
        bool ready = false;
        std::optional<PairGrantMessage> grant;
        std::optional<std::string> declined;
        bool receiptSent = false;
        // The Mac closed the connection, or it failed (with the error).
        bool ended = false;
        std::optional<platform::NetError> error;
    };

    static std::shared_ptr<PairingClient> make(std::shared_ptr<platform::Queue> queue,
                                               platform::ConnectionFactory dial, Options options);

    // The parameters a phone dials the pairing port with, derived from the token.
    static platform::NetParameters parameters(const Bytes& token);
    static PairRequestMessage request(const Options& options);

    // Dials the ticket's first host and port (or `server` when given) and pairs.
    void pair(const PairingTicket& ticket, std::optional<platform::Endpoint> server = {});

    Outcome outcome() const;
    // A grant confirmed (or not asked to be), a decline, or the end of the connection.
    bool finished() const;
    void cancel();

  private:
    PairingClient(std::shared_ptr<platform::Queue> queue, platform::ConnectionFactory dial,
                  Options options)
        : queue_(std::move(queue)), dial_(std::move(dial)), options_(std::move(options)) {}

    void stateChanged(const platform::ConnectionStateChange& change);
    void sendRequest();
    void read();
    void received(std::optional<Bytes> data, bool complete,
                  std::optional<platform::NetError> error);
    void answered(const ControlMessage& message);
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex_);
        change(outcome_);
    }

    const std::shared_ptr<platform::Queue> queue_;
    const platform::ConnectionFactory dial_;
    const Options options_;
    std::shared_ptr<platform::Connection> connection_;
    ControlStreamDecoder decoder_;

    mutable std::mutex mutex_;
    Outcome outcome_;
    bool finished_ = false;
};

inline std::shared_ptr<PairingClient> PairingClient::make(std::shared_ptr<platform::Queue> queue,
                                                          platform::ConnectionFactory dial,
                                                          Options options) {
    return std::shared_ptr<PairingClient>(
        new PairingClient(std::move(queue), std::move(dial), std::move(options)));
}

inline platform::NetParameters PairingClient::parameters(const Bytes& token) {
    const std::string_view label = securelabels::pairingKeyLabel;
    platform::NetParameters p;
    p.transport = platform::Transport::tcp;
    p.noDelay = true;
    p.tls = platform::TLSOptions{
        {{platform::crypto::hmacSHA256(token, Bytes(label.begin(), label.end())),
          std::string(securelabels::pairingIdentity)}},
        {0xCCAC}};
    return p;
}

inline PairRequestMessage PairingClient::request(const Options& options) {
    PairRequestMessage m;
    m.protocolVersion = 3;
    m.clientName = options.clientName;
    m.deviceModel = options.deviceModel;
    m.systemVersion = "18.0";
    std::vector<std::string> features;
    if (options.announceReceipt) features.emplace_back(ProtocolFeature::pairReceipt);
    if (options.linkKey) features.emplace_back(ProtocolFeature::linkKey);
    if (!features.empty()) m.features = std::move(features);
    return m;
}

inline void PairingClient::pair(const PairingTicket& ticket,
                                std::optional<platform::Endpoint> server) {
    const platform::Endpoint remote =
        server ? *server
               : platform::Endpoint{ticket.hosts.empty() ? "127.0.0.1" : ticket.hosts.front(),
                                    ticket.port, ""};
    auto made = dial_(parameters(ticket.token), remote);
    if (!made) {
        update([&](Outcome& o) {
            o.ended = true;
            o.error = made.error();
        });
        std::lock_guard lock(mutex_);
        finished_ = true;
        return;
    }
    connection_ = *made;
    std::weak_ptr<PairingClient> weak = weak_from_this();
    connection_->setStateHandler([weak](const platform::ConnectionStateChange& change) {
        if (auto self = weak.lock()) self->stateChanged(change);
    });
    connection_->start(queue_);
}

inline void PairingClient::stateChanged(const platform::ConnectionStateChange& change) {
    switch (change.state) {
        case platform::ConnectionState::ready:
            update([](Outcome& o) { o.ready = true; });
            sendRequest();
            read();
            break;
        case platform::ConnectionState::failed:
        case platform::ConnectionState::waiting:
            update([&](Outcome& o) {
                o.ended = true;
                o.error = change.error;
            });
            {
                std::lock_guard lock(mutex_);
                finished_ = true;
            }
            connection_->cancel();
            break;
        default:
            break;
    }
}

inline void PairingClient::sendRequest() {
    auto frame = ControlFraming::encode(ControlMessage::pairRequest(request(options_)));
    if (!frame) return;
    if (options_.splitRequest) {
        connection_->send(Bytes(frame->begin(), frame->begin() + 4), {});
        connection_->send(Bytes(frame->begin() + 4, frame->end()), {});
    } else {
        connection_->send(std::move(*frame), {});
    }
}

inline void PairingClient::read() {
    connection_->receive(1, 65536,
                         [weak = weak_from_this()](std::optional<Bytes> data, bool complete,
                                                   std::optional<platform::NetError> error) {
                             if (auto self = weak.lock())
                                 self->received(std::move(data), complete, std::move(error));
                         });
}

inline void PairingClient::received(std::optional<Bytes> data, bool complete,
                                    std::optional<platform::NetError> error) {
    if (data && !data->empty()) {
        auto output = decoder_.feed(*data);
        for (const auto& message : output.messages) answered(message);
    }
    if (complete || error) {
        update([&](Outcome& o) {
            o.ended = true;
            if (error) o.error = error;
        });
        std::lock_guard lock(mutex_);
        finished_ = true;
        return;
    }
    read();
}

inline void PairingClient::answered(const ControlMessage& message) {
    if (message.kind() == ControlMessage::Kind::pairDeclined) {
        update([&](Outcome& o) { o.declined = message.text(); });
        return;
    }
    if (message.kind() != ControlMessage::Kind::pairGrant) return;
    const auto& grant = message.payload<PairGrantMessage>();
    update([&](Outcome& o) { o.grant = grant; });
    if (!options_.announceReceipt) {
        std::lock_guard lock(mutex_);
        finished_ = true;
        return;
    }
    switch (options_.receipt) {
        case Receipt::send:
        case Receipt::wrongDevice: {
            const std::string id =
                options_.receipt == Receipt::send ? grant.deviceID : grant.deviceID + "-other";
            auto frame = ControlFraming::encode(ControlMessage::pairReceived(id));
            if (frame) connection_->send(std::move(*frame), {});
            update([](Outcome& o) { o.receiptSent = true; });
            break;
        }
        case Receipt::withhold:
            break;
        case Receipt::close:
            connection_->cancel();
            break;
    }
}

inline PairingClient::Outcome PairingClient::outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

inline bool PairingClient::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

inline void PairingClient::cancel() {
    if (connection_) connection_->cancel();
}

}  // namespace duvela::testing
