// The engine's once-a-second work, run by the timer that start() arms: the server's silence and
// device checks, the injectors' periodic work and, while a chain exists, one second of capture,
// sender and encoder statistics. The per-second figures, the encoder and refresh checks, the rate
// policies and the per-second records build on the windows taken here.
#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/SecondRecords.h"

namespace duvela {

namespace {

constexpr double silenceLimitSeconds = 3.0;
constexpr std::int64_t wifiCheckEveryTicks = 10;

}  // namespace

void DisplayShareEngine::tick() {
    const auto nowNs = HostClock::nowNs();
    [[maybe_unused]] const auto elapsed = elapsedNs(nowNs, lastTickNs_);
    lastTickNs_ = nowNs;
    if (!server_) return;

    server_->checkSilence(silenceLimitSeconds);
    server_->tick();

    if (receiverPresent_ && acceptPointerInput_ && pointer_->refreshPermission()) {
        const bool permitted = pointer_->permitted();
        log("engine_pointer_permission", {{"permitted", permitted}});
        live_.pointerPermitted = permitted;
        if (permitted) live_.pointerDeniedAt.reset();
        sendSessionSettings();
        notifyChange();
    }

    pointer_->tick();
    keyboard_->logSummary();

    if (receiverPresent_ && ++wifiCheckTicks_ >= wifiCheckEveryTicks) {
        wifiCheckTicks_ = 0;
        checkWiFi();
    }

    if (!chain_) return;
    const auto chain = chain_;
    const CaptureWindow capture = chain->capturer->takeWindow();
    [[maybe_unused]] const SenderSecond sent = chain->pipeline->takeSecond();
    const auto encoder = chain->pipeline->currentEncoder();
    [[maybe_unused]] const EncodeWindow encoded = encoder ? encoder->takeWindow() : EncodeWindow{};

    const auto complete = SecondRecords::completeFrames(capture);
    live_.capturedPerSec = complete;
    if (complete >= 1) completeSinceWake_ = true;
    notifyChange();
}

}  // namespace duvela
