// The stream server's two delegates for tests: each call goes to a function the test sets, and
// does nothing when none is set. The rig makes one before the server, hands `delegates()` to
// StreamServer::make, and sets the functions before (or after) start.
#pragma once

#include <functional>
#include <memory>

#include "DuvelaMacCore/Transport/StreamServer.h"

namespace duvela::testing {

// One object implements both delegate interfaces, so a test sees the session events and the fast
// path in one place. Each override passes its arguments to the function slot of matching name
// through `call`, which skips an empty slot. Only `prepareForReceiver` and `streamConfig` return
// something to the server, so these two check their slots themselves and have their own answer for
// an empty one. The slots are plain members without a lock, so they must not be changed while
// another thread may be calling a delegate.
class ServerCallbacks final : public StreamServerEvents,
                              public StreamServerFastPath,
                              public std::enable_shared_from_this<ServerCallbacks> {
  public:
    using Completion = StreamServerEvents::Completion;

    // Left empty, the server gets `std::nullopt` in place of a configuration.
    std::function<std::optional<StreamConfigMessage>(std::uint32_t session, std::uint16_t udpPort)>
        makeStreamConfig;
    // Setting this also changes what `prepareForReceiver` returns, from false to true. The
    // function receives the completion by value and owns it from then on, so it can keep it and
    // run it later.
    std::function<void(const ReceiverPeer&, Completion)> prepare;
    std::function<void()> onReceiverReady;
    std::function<void(const std::string& host)> onReceiverRefused;
    std::function<void()> onRefusedNotLocal;
    std::function<void(const std::string& reason)> onReceiverDropped;
    // `sameReceiver` is true when the refused connection comes from the phone that is already
    // attached, and false for another verified phone.
    std::function<void(const std::string& host, bool sameReceiver)> onReceiverRefusedBusy;
    std::function<void(const std::string& deviceID)> onReceiverUnpair;
    std::function<void(const DisplayGeometryMessage&)> onDisplayGeometry;
    std::function<void(const SessionSettingsMessage&)> onReceiverSettings;
    std::function<void()> onWakeDisplay;
    std::function<void(const std::string& kind, const std::string& error,
                       const std::string& shownError)>
        onListenerFailed;
    std::function<void(const std::string& kind, std::optional<std::uint16_t> port)> onListenerReady;
    std::function<void(const std::string& name)> onServiceRegistered;
    std::function<void()> onBonjourMissing;
    std::function<void(bool denied)> onLocalNetworkPolicy;
    std::function<void(const PointerEventMessage&)> onPointer;
    std::function<void()> onControlData;
    std::function<void(const KeyboardInputMessage&, std::uint32_t session)> onKeyboard;
    std::function<void(bool open, std::uint32_t session)> onKeyboardTarget;
    std::function<void(const ReceiverStatsMessage&)> onReceiverStats;
    std::function<void(const ReceiverEventMessage&)> onReceiverEvent;
    std::function<void(const std::vector<FrameReport>&)> onFrameReports;

    // Both pointers come from `shared_from_this`, so they share one ownership count. The object
    // must already be held by a `std::shared_ptr`: calling this on an object on the stack, or in
    // its constructor, throws `std::bad_weak_ptr`.
    StreamServer::Delegates delegates() { return {shared_from_this(), shared_from_this()}; }

    // False means that no function took the completion, and `ready` is then destroyed without
    // being run. True only says that the function was called with it, not that the completion has
    // run.
    bool prepareForReceiver(const ReceiverPeer& peer, Completion ready) override {
        if (!prepare) return false;
        prepare(peer, std::move(ready));
        return true;
    }
    void receiverReady() override { call(onReceiverReady); }
    void receiverRefused(const std::string& host) override { call(onReceiverRefused, host); }
    void refusedNotLocal() override { call(onRefusedNotLocal); }
    void receiverDropped(const std::string& reason) override { call(onReceiverDropped, reason); }
    void receiverRefusedBusy(const std::string& host, bool sameReceiver) override {
        call(onReceiverRefusedBusy, host, sameReceiver);
    }
    void receiverUnpair(const std::string& deviceID) override { call(onReceiverUnpair, deviceID); }
    void displayGeometry(const DisplayGeometryMessage& m) override { call(onDisplayGeometry, m); }
    void receiverSettings(const SessionSettingsMessage& m) override { call(onReceiverSettings, m); }
    void wakeDisplay() override { call(onWakeDisplay); }
    void listenerFailed(const std::string& kind, const std::string& error,
                        const std::string& shownError) override {
        call(onListenerFailed, kind, error, shownError);
    }
    void listenerReady(const std::string& kind, std::optional<std::uint16_t> port) override {
        call(onListenerReady, kind, port);
    }
    void serviceRegistered(const std::string& name) override { call(onServiceRegistered, name); }
    void bonjourMissing() override { call(onBonjourMissing); }
    void localNetworkPolicy(bool denied) override { call(onLocalNetworkPolicy, denied); }

    // This can't go through `call`, which discards the result. The check is needed because calling
    // an empty `std::function` throws `std::bad_function_call`.
    std::optional<StreamConfigMessage> streamConfig(std::uint32_t session,
                                                    std::uint16_t udpPort) override {
        if (!makeStreamConfig) return std::nullopt;
        return makeStreamConfig(session, udpPort);
    }
    void pointer(const PointerEventMessage& m) override { call(onPointer, m); }
    void controlData() override { call(onControlData); }
    void keyboard(const KeyboardInputMessage& m, std::uint32_t session) override {
        call(onKeyboard, m, session);
    }
    void keyboardTarget(bool open, std::uint32_t session) override {
        call(onKeyboardTarget, open, session);
    }
    void receiverStats(const ReceiverStatsMessage& m) override { call(onReceiverStats, m); }
    void receiverEvent(const ReceiverEventMessage& m) override { call(onReceiverEvent, m); }
    void frameReports(const std::vector<FrameReport>& r) override { call(onFrameReports, r); }

  private:
    // Arguments arrive as const references and are not forwarded, so a move-only argument could
    // not be handed to a slot that takes it by value. `f` refers to the slot itself, not to a
    // copy, so a function must not reassign its own slot while it is running.
    template <class F, class... A>
    static void call(const F& f, const A&... a) {
        if (f) f(a...);
    }
};

}  // namespace duvela::testing
