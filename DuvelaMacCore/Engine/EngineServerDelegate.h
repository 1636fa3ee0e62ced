// The display share engine's side of its stream server. The server's events hop to the engine on
// the main queue; the fast path (the stream configuration, the phone's input, its statistics) is
// served on the server queue from the engine's boxes, its input injectors and its logger, without
// waiting for the main queue. The engine makes one for each server it starts; it holds the engine
// and the server weakly.
#pragma once

#include <functional>
#include <memory>

#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Transport/StreamServerDelegates.h"

namespace duvela {

class EngineServerDelegate final : public StreamServerEvents, public StreamServerFastPath {
  public:
    explicit EngineServerDelegate(DisplayShareEngine& engine);

    // The server this delegate serves, made with it: its service name goes into the stream
    // configuration, and the engine's input injectors reply through it.
    void attach(const std::shared_ptr<StreamServer>& server);

    // Events, each continued on the main queue.
    bool prepareForReceiver(const ReceiverPeer& peer, Completion ready) override;
    void receiverReady() override;
    void receiverRefused(const std::string& host) override;
    void refusedNotLocal() override;
    void receiverDropped(const std::string& reason) override;
    void receiverRefusedBusy(const std::string& host, bool sameReceiver) override;
    void receiverUnpair(const std::string& deviceID) override;
    void displayGeometry(const DisplayGeometryMessage& message) override;
    void receiverSettings(const SessionSettingsMessage& message) override;
    void wakeDisplay() override;
    void listenerFailed(const std::string& kind, const std::string& error,
                        const std::string& shownError) override;
    void listenerReady(const std::string& kind, std::optional<std::uint16_t> port) override;
    void serviceRegistered(const std::string& name) override;
    void bonjourMissing() override;
    void localNetworkPolicy(bool denied) override;

    // The fast path, on the server queue.
    std::optional<StreamConfigMessage> streamConfig(std::uint32_t session,
                                                    std::uint16_t udpPort) override;
    void pointer(const PointerEventMessage& message) override;
    void controlData() override;
    void keyboard(const KeyboardInputMessage& message, std::uint32_t session) override;
    void keyboardTarget(bool open, std::uint32_t session) override;
    void receiverStats(const ReceiverStatsMessage& stats) override;
    void receiverEvent(const ReceiverEventMessage& event) override;
    void frameReports(const std::vector<FrameReport>& reports) override;

  private:
    // A report that continues on the main queue while the engine exists.
    void hop(std::function<void(DisplayShareEngine&)> body) const;

    const std::weak_ptr<DisplayShareEngine> engine_;
    const std::shared_ptr<platform::MainQueue> main_;
    std::weak_ptr<StreamServer> server_;
    const DisplayShareEngine::StreamConfigFacts facts_;
    const DisplayShareEngine::Box<std::optional<DisplayShareEngine::CaptureRef>> capture_;
    const DisplayShareEngine::Box<std::optional<bool>> directConnect_;
    const DisplayShareEngine::Box<bool> rebuiltAfterLinger_;
    const DisplayShareEngine::Box<std::optional<MacSide>> macSide_;
    const std::shared_ptr<PointerInjector> pointer_;
    const std::shared_ptr<KeyboardInjector> keyboard_;
    const DisplayShareEngine::StatsTargets stats_;
    const bool logRemoteFrames_;
};

}  // namespace duvela
