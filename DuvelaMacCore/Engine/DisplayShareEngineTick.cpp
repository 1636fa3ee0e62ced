// The engine's once-a-second work, run by the timer that start() arms: the server's silence and
// device checks, the injectors' periodic work, the Wi-Fi check every tenth second and, while a
// chain exists, one second of its capture, sender and encoder statistics, read here and handed to
// the tick reporter, and the stream count.
#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/CPUSampler.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Diagnostics/SystemInfo.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/SecondRecords.h"
#include "DuvelaMacCore/Engine/TickReporter.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {

namespace {

constexpr double silenceLimitSeconds = 3.0;
constexpr std::int64_t multiStreamCount = 3;

}  // namespace

// The reporter's view of the engine for one chain's second: what it sets off reaches this chain's
// parts, since the pause reasons it changes may set off work that replaces the engine's chain.
class DisplayShareEngine::TickHost final : public TickReporter::Host {
  public:
    TickHost(DisplayShareEngine& engine, std::shared_ptr<Chain> chain)
        : e_(engine), chain_(std::move(chain)) {}

    Date now() const override { return e_.now(); }
    const PauseReasons::Set& pausedReasons() const override { return e_.pausedReasons_; }
    void setPausedReason(bool on, std::string_view reason) override {
        e_.setPausedReason(on, reason);
    }
    bool receiverConnected() const override { return e_.server_->hasReceiver(); }
    bool userPaused() const override { return e_.userPaused_; }
    std::int64_t outputFps() const override { return e_.outputFpsBox_->get(); }
    void sendKeepalive() override { e_.server_->sendKeepalive(); }
    void requestKeyframe() override { chain_->pipeline->requestKeyframe(); }
    void sendSessionSettings() override { e_.sendSessionSettings(); }
    void busyHoldChanged() override {
        const auto& inputs = e_.session_->rateInputs();
        if (inputs && chain_ == e_.chain_)
            e_.applyOutputRatePolicy(inputs->smooth, inputs->lowPower);
    }
    void modeRead() override { e_.session_->updatePointerScale(); }
    void logScreenInfo() override { e_.builder_->logScreenInfo(chain_->displayID()); }
    void refreshMeasured(double hz) override { e_.noteActualRefresh(chain_, hz); }
    SecondRecords::MachineFigures machineFigures() override {
        SecondRecords::MachineFigures machine;
        machine.cpuPct = e_.cpu_.sample();
        machine.gpuWarmup = e_.warmer_->isRunning();
        if (auto& facts = e_.services_.systemFacts) {
            machine.thermalState = facts->thermalState();
            machine.gpuPct = SystemInfo::gpuUtilization(*facts);
            if (auto battery = SystemInfo::battery(*facts)) machine.battery = battery->logFields();
        }
        return machine;
    }

  private:
    DisplayShareEngine& e_;
    std::shared_ptr<Chain> chain_;
};

std::int64_t DisplayShareEngine::macThermalState() const {
    return services_.systemFacts ? services_.systemFacts->thermalState() : -1;
}

void DisplayShareEngine::tick() {
    const auto nowNs = HostClock::nowNs();
    const auto elapsed = elapsedNs(nowNs, lastTickNs_);
    lastTickNs_ = nowNs;
    if (!server_) return;

    server_->checkSilence(silenceLimitSeconds);
    server_->tick();

    if (session_->present() && acceptPointerInput_ && pointer_->refreshPermission()) {
        const bool permitted = pointer_->permitted();
        log("engine_pointer_permission", {{"permitted", permitted}});
        live_.pointerPermitted = permitted;
        if (permitted) live_.pointerDeniedAt.reset();
        sendSessionSettings();
        notifyChange();
    }

    pointer_->tick();
    keyboard_->logSummary();

    session_->tickWiFi();

    if (!chain_) return;
    tickChain(chain_, elapsed);
}

void DisplayShareEngine::tickChain(const std::shared_ptr<Chain>& chain, std::uint64_t elapsed) {
    ChainSecond second;
    second.capture = chain->capturer->takeWindow();
    second.sent = chain->pipeline->takeSecond();
    const auto encoder = chain->pipeline->currentEncoder();
    if (encoder) {
        second.encoded = encoder->takeWindow();
        second.encoderPixels = encoder->config().width * encoder->config().height;
    }
    second.encoderFailing = chain->pipeline->resizeKeepsFailing();
    second.display = DisplayProbe::info(*services_.displays, chain->displayID());
    second.requestedHz = chain->session ? chain->session->refreshRate() : 60.0;
    second.reconfiguring = chain->capturer->reconfiguring();
    second.windowMs = static_cast<double>(elapsed) / 1e6;

    TickHost host(*this, chain);
    ticks_.report(second, live_, host);
    if (live_.capturedPerSec >= 1) completeSinceWake_ = true;

    // One stream at 120 fps; several at 60 when the phone and the options allow them.
    const bool manyStreams = outputFpsBox_->get() <= 60 && options_.multiStream &&
                             server_->receiverHasFeature(ProtocolFeature::multiStream);
    chain->pipeline->setDesiredStreams(manyStreams ? multiStreamCount : 1);
    notifyChange();
}

}  // namespace duvela
