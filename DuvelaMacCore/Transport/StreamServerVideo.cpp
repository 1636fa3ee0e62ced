// StreamServer: the video path. Admission of UDP flows, the datagram loop (clock pings, NACKs,
// the UDP hello that makes a flow the video connection), keepalives and the batch send of a
// frame's datagrams on the send queue.
#include <fmt/format.h>

#include <cmath>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaProtocol/NackPayload.h"

namespace duvela {

namespace {

// Limit on admitted flows whose time-out has not yet run: with four pending, a fifth is refused.
constexpr std::int64_t maxPendingUDP = 4;
// A paced batch goes out 16 datagrams at a time with a 1 ms rest between groups. A frame of 40
// datagrams leaves as 16, 16 and 8, with two rests.
constexpr std::size_t pacedGroup = 16;
constexpr std::uint64_t pacedGapNs = 1'000'000;

// Rounds to one decimal by going through tenths of a millisecond: 1,234,567 ns is 12.3 tenths,
// rounded to 12, which gives 1.2 ms.
double roundedMs(std::uint64_t ns) {
    return std::round(static_cast<double>(ns) / 1e5) / 10.0;
}

}  // namespace

// Admits a UDP flow for reading, which does not yet make it the video connection; that takes a
// valid UDP hello. A flow must come over an allowed interface, from the host of the control
// connection, and find a free pending place.
void StreamServer::acceptVideo(ConnectionPtr flow) {
    const platform::Endpoint remote = flow->remoteEndpoint();
    // The log entry is written only when the limiter allows it, so a burst of refused flows does
    // not flood the log. The flow is cancelled either way.
    auto refuse = [&](bool wrongSource) {
        if (auto count = udpRefusedLog_.allow(now())) {
            log("udp_refused", {{"remote", remote.description()},
                                {"wrong_source", wrongSource},
                                {"pending", pendingUDP_},
                                {"count", *count}});
        }
        flow->start(services_.queue);
        flow->cancel();
    };
    if (stopped_ || !interfaceAllowed(remote)) {
        flow->start(services_.queue);
        flow->cancel();
        return;
    }
    auto key = LocalNetwork::hostKey(
        LocalNetwork::Endpoint::fromHostText(remote.host, remote.port, remote.interfaceName));
    // Without a known control host the source counts as wrong, so no flow is admitted before a
    // control connection has set one.
    bool wrongSource = !controlHost_ || !key || *key != *controlHost_;
    if (options_.localNetworkOnly && !isLocal(remote)) {
        refuse(wrongSource);
        return;
    }
    if (wrongSource) {
        refuse(true);
        return;
    }
    if (pendingUDP_ >= maxPendingUDP) {
        refuse(false);
        return;
    }
    ++pendingUDP_;
    // The server holds every admitted flow until its pending time-out; the video flow is held
    // as `video_` after that.
    pendingFlows_[flow.get()] = flow;
    flow->start(services_.queue);
    readVideo(flow);
    std::weak_ptr<platform::Connection> weak = flow;
    // Gives back the pending place whatever has become of the flow; the floor at 0 keeps the count
    // from turning negative. A flow that is now the video connection lives on through `video_`,
    // and one that never got that far is cancelled.
    onQueueAfter(10'000'000'000, [weak](StreamServer& self) {
        self.pendingUDP_ = std::max<std::int64_t>(0, self.pendingUDP_ - 1);
        ConnectionPtr flow = weak.lock();
        if (!flow) return;
        self.pendingFlows_.erase(flow.get());
        if (flow == self.video_ || flow->state() == platform::ConnectionState::cancelled) {
            return;
        }
        self.log("udp_pending_timeout", {{"remote", flow->remoteEndpoint().description()}});
        flow->cancel();
    });
}

// Arms a single receive; receiveVideo calls this again after each datagram it accepts. The
// callback holds weak references, so an outstanding read does not keep the server or the flow
// alive.
void StreamServer::readVideo(const ConnectionPtr& flow) {
    std::weak_ptr<platform::Connection> weakFlow = flow;
    flow->receive(1, 65536,
                  [weak = weak_from_this(), weakFlow](std::optional<Bytes> data, bool complete,
                                                      std::optional<platform::NetError> error) {
                      auto self = weak.lock();
                      auto flow = weakFlow.lock();
                      if (!self || !flow) return;
                      // A datagram arrives complete; only an empty completion ends the flow.
                      if (!data && complete && !error) {
                          error = platform::NetError{platform::NetError::Kind::posix, 0,
                                                     "closed by the peer"};
                      }
                      self->receiveVideo(std::move(data), std::move(error), flow);
                  });
}

// Handles the packet first and decides about the flow afterwards. The order matters: a valid UDP
// hello makes this flow `video_` during handling, and the test below already sees that.
void StreamServer::receiveVideo(std::optional<Bytes> data, std::optional<platform::NetError> error,
                                const ConnectionPtr& flow) {
    std::optional<PacketHeader> header;
    if (data) {
        header = PacketHeader::decodeHeader(*data);
        if (header) {
            handleVideoPacket(
                *header, std::span<const std::uint8_t>(*data).subspan(PacketHeader::size), flow);
        }
    }
    // The video flow survives datagrams that do not decode. Another flow must show the accepted
    // session's number in a readable header each time, or it is closed.
    bool keep = flow == video_ ||
                (header && helloAccepted_ && sessionID_ != 0 && header->sessionID == sessionID_);
    if (!keep) {
        // Erasing drops the server's own reference; the strong pointer held by the read callback
        // keeps the flow alive for the cancel.
        pendingFlows_.erase(flow.get());
        flow->cancel();
        return;
    }
    if (error) {
        // The current video path failing ends the session: NACKs would go unanswered while frames
        // kept going out.
        if (flow == video_)
            endReceiverSession("video_error: " + error->description(), std::nullopt);
        return;
    }
    // Handling may have cancelled the flow, for instance when the device re-check failed, and then
    // no further read is armed.
    if (flow->state() != platform::ConnectionState::cancelled) readVideo(flow);
}

void StreamServer::handleVideoPacket(const PacketHeader& header,
                                     std::span<const std::uint8_t> payload,
                                     const ConnectionPtr& flow) {
    const std::uint64_t arrival = now();
    const bool current = flow == video_;
    // Done ahead of the switch, so every packet type with the right session counts as a sign of
    // life, including the keepalives that need no answer.
    if (current && helloAccepted_ && sessionID_ != 0 && header.sessionID == sessionID_) {
        lastHeardNs_ = arrival;
    }
    switch (header.type) {
        // The pong returns the ping's sequence number and timeA unchanged and adds the arrival and
        // reply times of this clock. The receiver can then take the time spent here out of the
        // round trip: arrival at 5,000 ns and reply at 5,020 ns means 20 ns.
        case PacketType::clockPing: {
            if (!current) return;
            PacketHeader pong(PacketType::clockPong, header.sessionID);
            pong.frameSeq = header.frameSeq;
            pong.timeA = header.timeA;
            pong.timeB = arrival;
            pong.timeC = now();
            Bytes bytes;
            pong.encode(bytes);
            flow->send(std::move(bytes), nullptr);
            return;
        }
        // Requests for missing fragments count only on the video flow and for the current session.
        // A payload that does not decode, or a pipeline that is gone, ends the request without an
        // answer.
        case PacketType::nack: {
            if (!current || header.sessionID != sessionID_) return;
            auto missing = NackPayload::decode(payload);
            if (!missing) return;
            if (auto sender = videoSender_.get().lock())
                sender->handleNack(header.frameSeq, std::move(*missing), header.fragIndex);
            return;
        }
        case PacketType::hello:
            udpHello(header, flow, arrival);
            return;
        case PacketType::videoFragment:
        case PacketType::clockPong:
        case PacketType::keepalive:
            return;
    }
}

// Turns an admitted flow into the video connection. It needs an accepted control hello, the
// matching session, the control connection's host and a device that is still paired, and changes
// no video state until all of these hold.
void StreamServer::udpHello(const PacketHeader& header, const ConnectionPtr& flow,
                            std::uint64_t arrivalNs) {
    const platform::Endpoint remote = flow->remoteEndpoint();
    if (header.sessionID != sessionID_ || sessionID_ == 0 || !control_ || !helloAccepted_) {
        log("udp_hello_ignored", {{"session", static_cast<std::int64_t>(header.sessionID)},
                                  {"accepted", helloAccepted_}});
        return;
    }
    // The flow was admitted against the control host of that moment; this compares it with the one
    // held now.
    auto key = LocalNetwork::hostKey(
        LocalNetwork::Endpoint::fromHostText(remote.host, remote.port, remote.interfaceName));
    if (controlHost_ && (!key || *key != *controlHost_)) {
        log("udp_hello_wrong_source", {{"remote", remote.description()},
                                       {"session", static_cast<std::int64_t>(header.sessionID)}});
        return;
    }
    if (!revalidateDevice("video_hello")) return;
    // A new flow replaces the old one, which is closed. A repeated hello on the same flow cancels
    // nothing but runs the steps below again, including the key frame request.
    if (video_ && video_ != flow) video_->cancel();
    video_ = flow;
    // The send queue takes its flow from this copy, while `video_` belongs to the server's queue.
    videoForSending_.set(flow);
    lastHeardNs_ = arrivalNs;
    hasReceiver_.set(true);
    const std::size_t largest = flow->maximumDatagramSize();
    auto suite = SecureTransport::negotiatedCipherSuite(*flow);
    log("video_path_ready",
        {{"remote", remote.description()},
         {"max_datagram", static_cast<std::int64_t>(largest)},
         {"cipher", suite ? JSONValue(fmt::format("0x{:04X}", *suite)) : JSONValue()}});
    logger_->echoLine("受信側とつながりました: " + remote.description() + "（最大データグラム " +
                      std::to_string(largest) + " バイト）");
    // A still screen sends no frame of its own: the owner asks the capture for the current
    // picture, which the pipeline then encodes as the key frame the phone starts from.
    auto sender = videoSender_.get().lock();
    // The request comes before the owner is told, so it is already waiting when the picture
    // fetched for this receiver reaches the pipeline.
    if (sender) sender->requestKeyframe();
    if (events_) events_->receiverReady();
    if (sender) sender->resendLastFrame(150);
}

void StreamServer::setVideoSender(std::weak_ptr<SenderPipeline> sender) {
    videoSender_.set(std::move(sender));
}

// Runs on the server's queue because it reads `video_` and the session; with no video connection
// it sends nothing.
void StreamServer::sendKeepalive() {
    onQueue([](StreamServer& self) {
        if (!self.video_) return;
        PacketHeader keepalive(PacketType::keepalive, self.sessionID_);
        keepalive.timeA = self.now();
        Bytes bytes;
        keepalive.encode(bytes);
        self.video_->send(std::move(bytes), nullptr);
    });
}

// Moves the batch to the send queue, into the lane for repairs or for frames. Empty batches stop
// here, and sendGroup relies on that when it takes the last datagram. The call time is noted
// before the post so that the wait in the queue can be measured.
void StreamServer::sendDatagrams(DatagramBatch batch) {
    if (!batch.datagrams || batch.datagrams->empty()) return;
    const std::uint64_t calledNs = now();
    services_.sendQueue->post([weak = weak_from_this(), batch = std::move(batch),
                               calledNs]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // Read before the call because the order in which arguments are evaluated is not fixed:
        // the batch could already be moved from when the lane is chosen.
        const bool repair = batch.repair;
        self->queueBatch(repair ? self->repairLane_ : self->frameLane_, std::move(batch), calledNs);
    });
}

void StreamServer::queueBatch(SendLane& lane, DatagramBatch batch, std::uint64_t calledNs) {
    OutgoingBatch outgoing;
    outgoing.batch = std::move(batch);
    outgoing.calledNs = calledNs;
    lane.batches.push_back(std::move(outgoing));
    // While a lane rests, the new batch just waits its turn; draining now would cut short the
    // pause between two groups.
    if (!lane.resting) drainLane(lane);
}

// Sends the lane's batches until one rests between groups; its next group is a delayed task on
// the send queue, never a wait, so the other lane's batches go out meanwhile.
void StreamServer::drainLane(SendLane& lane) {
    while (!lane.batches.empty()) {
        if (!sendGroup(lane.batches.front())) {
            lane.resting = true;
            // The delayed task remembers which lane it was, not a reference to it, and finds the
            // lane again after it has locked the server.
            const bool repairs = &lane == &repairLane_;
            services_.sendQueue->postAfter(pacedGapNs, [weak = weak_from_this(), repairs] {
                auto self = weak.lock();
                if (!self) return;
                SendLane& resting = repairs ? self->repairLane_ : self->frameLane_;
                resting.resting = false;
                self->drainLane(resting);
            });
            return;
        }
        lane.batches.pop_front();
    }
}

// Sends the next group of a batch and returns true when the batch is finished, false when the lane
// should rest and call again.
bool StreamServer::sendGroup(OutgoingBatch& outgoing) {
    const DatagramBatch& batch = outgoing.batch;
    const std::span<const Bytes> datagrams = *batch.datagrams;
    const std::size_t count = datagrams.size();
    // The flow is fixed at the first group, so a batch stays on the connection it began with even
    // if the video path changes during a rest. Without a flow the batch is reported as finished
    // and thereby dropped.
    if (!outgoing.started) {
        outgoing.started = true;
        outgoing.flow = videoForSending_.get();
        outgoing.startNs = now();
    }
    const ConnectionPtr& flow = outgoing.flow;
    if (!flow) return true;
    if (!batch.paced) {
        flow->sendBatchFrom(datagrams);
        return true;
    }
    const std::size_t first = outgoing.next;
    const std::size_t last = std::min(count, first + pacedGroup);
    outgoing.next = last;
    // The last datagram of a key frame goes out on its own, with a completion handler that logs
    // the time until it was processed. With 40 datagrams the third group starts at 32: seven leave
    // as a batch and the fortieth by itself.
    const bool tracked = batch.keyFrame && last == count;
    const std::size_t untracked = (tracked ? last - 1 : last) - first;
    if (untracked > 0) flow->sendBatchFrom(datagrams.subspan(first, untracked));
    if (tracked) {
        flow->send(datagrams[count - 1], [weak = weak_from_this(), startNs = outgoing.startNs](
                                             std::optional<platform::NetError>) {
            if (auto self = weak.lock()) {
                self->log("keyframe_processed",
                          {{"processed_ms", roundedMs(elapsedNs(self->now(), startNs))}});
            }
        });
    }
    if (last < count) return false;
    // send_ms runs from the first group to here and so includes the rests; queue_wait_ms is the
    // time between the sendDatagrams call and the first group.
    if (batch.keyFrame) {
        log("keyframe_sent",
            {{"fragments", static_cast<std::int64_t>(count)},
             {"send_ms", roundedMs(elapsedNs(now(), outgoing.startNs))},
             {"queue_wait_ms", roundedMs(elapsedNs(outgoing.startNs, outgoing.calledNs))}});
    }
    return true;
}

}  // namespace duvela
