/*
 * Plays the phone's side of the protocol against a server: it dials a control channel over TCP and
 * a video channel over UDP, sends hellos, clock pings and NACKs, and records what comes back. Work
 * on the connections is posted to one queue, while the results gather in observed_ under mutex_,
 * where a test's thread copies them or waits for them. connect() comes first, since control
 * messages are dropped without a control connection; openVideo() usually follows the stream
 * configuration, which brings the UDP port and the session. Tasks and handlers hold the phone
 * weakly, so none of them keeps it alive.
 */
#include "tests/support/phone/PhoneSimulator.h"

#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaCommon/SecureTransportLabels.h"
#include "DuvelaProtocol/ControlFraming.h"
#include "DuvelaProtocol/NackPayload.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela::testing {

namespace {

// 5 ms between polls, a hundredth of the loss deadline set below.
constexpr std::uint64_t nackPollNs = 5'000'000;

Reassembler::Config phoneReassembly() {
    Reassembler::Config config;
    config.lossDeadlineNs = 500'000'000;
    return config;
}

}  // namespace

std::vector<std::string> PhoneSimulator::Identity::defaultFeatures() {
    namespace F = ProtocolFeature;
    // sendHello() sends the list held by the Identity, which a test may have set differently from
    // this one.
    std::vector<std::string> names;
    for (std::string_view name :
         {F::macDisconnect, F::deviceNotVerified, F::macProof, F::linkKey, F::controlEcho,
          F::sessionSettings, F::pauseNotice, F::keyboardResult, F::pointerResult,
          F::keyboardTarget, F::macProblemMark, F::macRelaunch, F::macRemoved, F::displayGeometry,
          F::pointerInput, F::keyboardInput}) {
        names.emplace_back(name);
    }
    return names;
}

// The phone must be owned by a shared_ptr: its tasks start from weak_from_this(), which would
// otherwise be empty and make them all do nothing.
std::shared_ptr<PhoneSimulator> PhoneSimulator::make(Identity identity, Network network) {
    return std::shared_ptr<PhoneSimulator>(
        new PhoneSimulator(std::move(identity), std::move(network)));
}

PhoneSimulator::PhoneSimulator(Identity identity, Network network)
    : identity_(std::move(identity)),
      network_(std::move(network)),
      queue_(network_.queue),
      rawQueue_(network_.queue.get()),
      reassembler_(phoneReassembly()) {
    // Held weakly from here on: the phone must never hold the last reference to its queue, or
    // a task of that queue could end up destroying it.
    network_.queue.reset();
}

void PhoneSimulator::post(std::function<void()> task) {
    // On the queue itself the raw pointer is enough, as the queue is running this very task, and
    // no strong reference is taken that could turn out to be the last. From any other thread the
    // queue must first be locked; if it is gone, the task is dropped without a word.
    if (platform::Queue::current() == rawQueue_) {
        rawQueue_->post(std::move(task));
    } else if (auto queue = queue_.lock()) {
        queue->post(std::move(task));
    }
}

// Cancels directly instead of through close(): by now weak_from_this() no longer locks, so a
// posted task would find no phone.
PhoneSimulator::~PhoneSimulator() {
    nackTimer_.cancel();
    if (control_) control_->cancel();
    if (video_) video_->cancel();
}

// Changes the record under the lock and wakes the waiters after letting it go, so that they need
// not block on it again. `change` must not call a method that takes mutex_, such as observed().
template <class F>
void PhoneSimulator::update(F&& change) {
    {
        std::lock_guard lock(mutex_);
        change(observed_);
    }
    changed_.notify_all();
}

// Returns a copy, which the caller can read at leisure while the queue goes on recording.
PhoneSimulator::Observed PhoneSimulator::observed() const {
    std::lock_guard lock(mutex_);
    return observed_;
}

std::vector<ControlMessage::Kind> PhoneSimulator::messageKinds() const {
    std::lock_guard lock(mutex_);
    std::vector<ControlMessage::Kind> kinds;
    for (const ControlMessage& message : observed_.messages) kinds.push_back(message.kind());
    return kinds;
}

// The predicate is tested before the first sleep, so a condition already met returns at once, and
// again after each update(). It runs on the caller's thread with mutex_ held, so it must use its
// argument and never call observed(). Do not wait on the phone's queue: that would hold up the
// very tasks that bring the updates.
bool PhoneSimulator::waitUntil(const std::function<bool(const Observed&)>& predicate,
                               std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return predicate(observed_); });
}

std::shared_ptr<platform::Connection> PhoneSimulator::dialChannel(platform::Transport transport,
                                                                  std::uint16_t port) {
    // The phone's one key for this Mac, under its link identity, as it derives it.
    const bool control = transport == platform::Transport::tcp;
    // One link secret gives two keys, told apart by their labels, so the control key does not open
    // the video channel. The identity sent along is the same for both.
    platform::PreSharedKey key{
        SecureTransport::derive(identity_.linkSecret, control ? securelabels::controlLinkKeyLabel
                                                              : securelabels::videoLinkKeyLabel),
        SecureTransport::linkIdentity(identity_.linkSecret)};
    platform::NetParameters parameters;
    parameters.transport = transport;
    // Control messages are small and should leave at once, not wait to be joined with later ones.
    parameters.noDelay = control;
    parameters.tls =
        SecureTransport::tlsOptions({key}, control ? SecureTransport::ChannelKind::stream
                                                   : SecureTransport::ChannelKind::datagram);
    // The connection comes back not yet started, so the caller can set its handler first; a failed
    // dial gives nullptr.
    auto made = network_.dial(parameters, platform::Endpoint{network_.serverHost, port, {}});
    if (!made) return nullptr;
    return *made;
}

void PhoneSimulator::connect() {
    post([weak = weak_from_this()] {
        auto self = weak.lock();
        // One control connection for each phone: close() leaves control_ set, so connecting again
        // after it does nothing. After a failed dial control_ is still null and another try is
        // possible.
        if (!self || self->control_) return;
        self->control_ = self->dialChannel(platform::Transport::tcp, self->network_.tcpPort);
        if (!self->control_) {
            self->update([](Observed& o) { o.controlState = platform::ConnectionState::failed; });
            return;
        }
        std::weak_ptr<PhoneSimulator> weakSelf = self;
        // Set before start(), so that no change of state is missed. The phone owns the connection
        // and the connection owns this handler, so a strong reference here would keep both alive
        // for good.
        self->control_->setStateHandler([weakSelf](const platform::ConnectionStateChange& change) {
            auto self = weakSelf.lock();
            if (!self) return;
            std::optional<Bytes> binding;
            if (change.state == platform::ConnectionState::ready) {
                binding = SecureTransport::channelBinding(*self->control_);
            }
            self->update([&](Observed& o) {
                o.controlState = change.state;
                // An error or binding, once seen, stays in the record: later changes that carry
                // none do not erase it.
                if (change.error) o.controlError = change.error;
                if (binding) o.channelBinding = binding;
            });
        });
        self->control_->start(self->queue_.lock());
        self->readControl();
    });
}

void PhoneSimulator::sendHello() {
    sendHello(HelloOptions{});
}

void PhoneSimulator::sendHello(HelloOptions options) {
    post([weak = weak_from_this(), options] {
        auto self = weak.lock();
        if (!self || !self->control_) return;
        HelloMessage hello;
        hello.protocolVersion = self->identity_.protocolVersion;
        hello.clientName = self->identity_.clientName;
        hello.deviceModel = self->identity_.deviceModel;
        hello.systemVersion = self->identity_.systemVersion;
        hello.features = self->identity_.features;
        hello.appVersion = self->identity_.appVersion;
        if (options.withDeviceID) hello.deviceID = self->identity_.deviceID;
        std::optional<Bytes> binding = SecureTransport::channelBinding(*self->control_);
        // Without a channel binding, `valid` and `wrongSecret` send no proof at all, so a test
        // should wait for the ready state before it sends the hello.
        switch (options.proof) {
            case Proof::valid:
                if (binding)
                    hello.deviceProof = SecureTransport::hmac(self->identity_.linkSecret, *binding);
                break;
            case Proof::wrongSecret:
                // The right binding under a wrong key.
                if (binding) hello.deviceProof = SecureTransport::hmac(Bytes(32, 0xEE), *binding);
                break;
            case Proof::otherBinding:
                // The right key over a binding that is not this connection's, for instance one
                // recorded from another phone; without one, a 32-byte filler is used.
                hello.deviceProof = SecureTransport::hmac(self->identity_.linkSecret,
                                                          options.proofBinding.value_or(Bytes(32)));
                break;
            case Proof::none:
                break;
        }
        // send() posts once more, so the hello leaves in a later task than this one.
        self->send(ControlMessage::hello(std::move(hello)));
    });
}

void PhoneSimulator::send(const ControlMessage& message) {
    auto framed = ControlFraming::encode(message);
    // A message that cannot be framed is dropped, and the caller is not told.
    if (!framed) return;
    sendRaw(std::move(*framed));
}

// Sends the bytes as they are, with no framing or check, so a test can also send broken or partial
// frames.
void PhoneSimulator::sendRaw(Bytes bytes) {
    post([weak = weak_from_this(), bytes = std::move(bytes)]() mutable {
        auto self = weak.lock();
        if (self && self->control_) self->control_->send(std::move(bytes), nullptr);
    });
}

// Runs on the queue, so the connections may still be open when this returns. They are cancelled
// but not forgotten: video_ too stays set, and a later openVideo() does nothing.
void PhoneSimulator::close() {
    post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->nackTimer_.cancel();
        if (self->control_) self->control_->cancel();
        if (self->video_) self->video_->cancel();
    });
}

void PhoneSimulator::readControl() {
    // One read at a time, of 1 to 65536 bytes; controlReceived() asks for the next when it has
    // dealt with this one.
    control_->receive(1, 65536,
                      [weak = weak_from_this()](std::optional<Bytes> data, bool complete,
                                                std::optional<platform::NetError> error) {
                          if (auto self = weak.lock()) {
                              self->controlReceived(std::move(data), complete, std::move(error));
                          }
                      });
}

void PhoneSimulator::controlReceived(std::optional<Bytes> data, bool complete,
                                     std::optional<platform::NetError> error) {
    // Data comes before the end is looked at, as the last bytes may arrive together with it.
    if (data && !data->empty()) {
        // Reads do not follow message borders: one may complete no message or several, and
        // decoder_ is kept between reads for the rest.
        auto output = decoder_.feed(*data);
        std::optional<Bytes> binding = SecureTransport::channelBinding(*control_);
        update([&](Observed& o) {
            for (const ControlMessage& message : output.messages) {
                o.messages.push_back(message);
                // Each stream configuration replaces the one before, and macProofVerified speaks
                // for the latest.
                if (message.kind() != ControlMessage::Kind::streamConfig) continue;
                const auto& config = message.payload<StreamConfigMessage>();
                o.streamConfig = config;
                if (config.macProof && binding) {
                    o.macProofVerified = SecureTransport::verifyMacProof(
                        *config.macProof, identity_.linkSecret, *binding);
                } else {
                    // A missing proof counts as not verified, and so does one that has no binding
                    // to be checked against.
                    o.macProofVerified = false;
                }
            }
        });
    }
    // No further read is asked for after the end. An end without an error leaves any controlError
    // recorded earlier.
    if (complete || error) {
        update([&](Observed& o) {
            o.controlEnded = true;
            if (error) o.controlError = error;
        });
        return;
    }
    readControl();
}

void PhoneSimulator::openVideo(std::optional<std::uint16_t> port) {
    post([weak = weak_from_this(), port] {
        auto self = weak.lock();
        if (!self || self->video_) return;
        // A port given by the test wins, even over the server's. Otherwise the latest stream
        // configuration decides, and before one has come the port is 0, so wait for it first.
        std::uint16_t target = port.value_or(0);
        if (!port) {
            std::lock_guard lock(self->mutex_);
            if (self->observed_.streamConfig) target = self->observed_.streamConfig->udpPort;
        }
        self->video_ = self->dialChannel(platform::Transport::udp, target);
        // Unlike in connect(), a failed dial is not recorded; video_ stays null, and a later call
        // may try again.
        if (!self->video_) return;
        std::weak_ptr<PhoneSimulator> weakSelf = self;
        self->video_->setStateHandler([weakSelf](const platform::ConnectionStateChange& change) {
            auto self = weakSelf.lock();
            if (!self) return;
            std::optional<std::uint16_t> suite;
            if (change.state == platform::ConnectionState::ready) {
                // Asked for only at ready, when the handshake has settled on a suite.
                suite = SecureTransport::negotiatedCipherSuite(*self->video_);
            }
            self->update([&](Observed& o) {
                o.videoState = change.state;
                if (suite) o.videoCipher = suite;
            });
        });
        self->video_->start(self->queue_.lock());
        self->readVideo();
        self->armNackPoll();
    });
}

// One tick at a time, re-armed by the tick itself: nothing touches the queue after a tick, so a
// tick that holds the last reference to this phone (and through it to its queue) is harmless.
void PhoneSimulator::armNackPoll() {
    // nackTimer_ is replaced on every tick, so close() and the destructor cancel the one now
    // pending.
    nackTimer_ = queue().postAfter(nackPollNs, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->pollNacks();
            self->armNackPoll();
        }
    });
}

void PhoneSimulator::sendDatagram(Bytes datagram) {
    post([weak = weak_from_this(), datagram = std::move(datagram)]() mutable {
        auto self = weak.lock();
        if (self && self->video_) self->video_->send(std::move(datagram), nullptr);
    });
}

void PhoneSimulator::sendUDPHello(std::optional<std::uint32_t> session) {
    // The session is looked up now, on the caller's thread, and is 0 while no stream configuration
    // has come; a test can give another one to see it refused or ignored.
    std::uint32_t id = session.value_or(0);
    if (!session) {
        std::lock_guard lock(mutex_);
        if (observed_.streamConfig) id = observed_.streamConfig->sessionID;
    }
    Bytes datagram;
    PacketHeader(PacketType::hello, id).encode(datagram);
    sendDatagram(std::move(datagram));
}

void PhoneSimulator::sendClockPing() {
    post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->video_) return;
        std::uint32_t session = 0;
        {
            std::lock_guard lock(self->mutex_);
            if (self->observed_.streamConfig) session = self->observed_.streamConfig->sessionID;
        }
        PacketHeader ping(PacketType::clockPing, session);
        // Stamped inside the task, just before sending, so time spent waiting in the queue does
        // not lengthen the measured round trip. videoReceived() reads the same clock for the pong.
        ping.timeA = self->queue().nowNs();
        Bytes datagram;
        ping.encode(datagram);
        self->video_->send(std::move(datagram), nullptr);
    });
}

void PhoneSimulator::readVideo() {
    video_->receive(1, 65536,
                    [weak = weak_from_this()](std::optional<Bytes> data, bool,
                                              std::optional<platform::NetError> error) {
                        auto self = weak.lock();
                        if (!self) return;
                        // Data that arrives with an error is still used, but then reading stops.
                        // The error itself is not recorded.
                        if (data) self->videoReceived(std::move(*data));
                        if (!error && data) self->readVideo();
                    });
}

// A fraction of 0 loses nothing and 0.25 about one video fragment in four. The same seed gives the
// same run of draws, so a test can repeat its losses. The lock is needed because the queue draws
// from lossRandom_ while a test may call this.
void PhoneSimulator::setVideoLoss(double fraction, std::uint32_t seed) {
    std::lock_guard lock(mutex_);
    videoLoss_ = fraction;
    lossRandom_.seed(seed);
}

void PhoneSimulator::videoReceived(Bytes datagram) {
    auto header = PacketHeader::decodeHeader(datagram);
    // A datagram whose header cannot be decoded leaves no trace in the record.
    if (!header) return;
    if (header->type == PacketType::videoFragment) {
        std::lock_guard lock(mutex_);
        // A lost fragment is only counted: it reaches neither `datagrams` nor the reassembler,
        // just as if the network had dropped it. Clock pongs and other types are never lost here.
        if (videoLoss_ > 0 &&
            std::uniform_real_distribution<double>(0, 1)(lossRandom_) < videoLoss_) {
            observed_.fragmentsLost += 1;
            return;
        }
    }
    const std::uint64_t nowNs = queue().nowNs();
    std::vector<AssembledFrame> frames;
    std::optional<ClockSample> sample;
    if (header->type == PacketType::videoFragment) {
        // A fragment may complete no frame or bring several events, of which only finished frames
        // are kept. The reassembler needs no lock, as it is used only in work done on the queue.
        for (auto& event : reassembler_.insert(
                 *header, std::span<const std::uint8_t>(datagram).subspan(PacketHeader::size),
                 nowNs)) {
            if (auto* ready = std::get_if<Reassembler::FrameReady>(&event)) {
                frames.push_back(std::move(ready->frame));
            }
        }
    } else if (header->type == PacketType::clockPong) {
        sample = ClockSample::make(header->timeA, header->timeB, header->timeC, nowNs);
    }
    // One update for the header and what came of it, so a waiting test sees them together.
    update([&](Observed& o) {
        o.datagrams.push_back(*header);
        for (auto& frame : frames) o.frames.push_back(std::move(frame));
        if (sample) o.clockSamples.push_back(*sample);
    });
}

void PhoneSimulator::pollNacks() {
    if (!video_) return;
    const std::uint64_t nowNs = queue().nowNs();
    std::vector<AssembledFrame> frames;
    // Frames can also become ready through time alone, with no new datagram, so they are gathered
    // here as well.
    for (auto& event : reassembler_.poll(nowNs)) {
        if (auto* ready = std::get_if<Reassembler::FrameReady>(&event)) {
            frames.push_back(std::move(ready->frame));
        }
    }
    std::uint32_t session = 0;
    {
        std::lock_guard lock(mutex_);
        if (observed_.streamConfig) session = observed_.streamConfig->sessionID;
    }
    auto requests = reassembler_.nackRequests(nowNs);
    for (const auto& request : requests) {
        auto payload = NackPayload::encode(request.missing);
        if (!payload) continue;
        PacketHeader nack(PacketType::nack, session);
        nack.frameSeq = request.frameSeq;
        // In a NACK this field carries the number of the attempt, not a fragment's index; the
        // missing fragments are listed in the payload after the header.
        nack.fragIndex = static_cast<std::uint16_t>(request.attempt);
        Bytes datagram;
        nack.encode(datagram);
        datagram.insert(datagram.end(), payload->begin(), payload->end());
        video_->send(std::move(datagram), nullptr);
    }
    // A quiet tick changes nothing, so waiting tests are not woken 200 times a second for it.
    if (frames.empty() && requests.empty()) return;
    update([&](Observed& o) {
        for (auto& frame : frames) o.frames.push_back(std::move(frame));
        o.nacksSent.insert(o.nacksSent.end(), requests.begin(), requests.end());
    });
}

}  // namespace duvela::testing
