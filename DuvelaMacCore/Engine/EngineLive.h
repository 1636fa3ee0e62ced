// The engine's live values as the interface shows them: rates, latency, the display's mode and
// side, refusals, network and Wi-Fi flags, the output limit, the phone's battery and heat, input
// permission and how the last phone left. A plain value on the engine's main thread; the owner
// republishes it only when it differs by this equality (every field, doubles by value).
//
// The resets that several engine operations share are members, so that a phone's leaving, its
// arrival and the teardown of a chain clear the same fields wherever they happen.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaMacCore/Display/VirtualDisplayConfig.h"
#include "DuvelaMacCore/Engine/OutputLimit.h"
#include "DuvelaMacCore/Engine/ReceiverLeave.h"
#include "DuvelaMacCore/Engine/RefreshNote.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/MacSide.h"

namespace duvela {

struct EngineLive {
    using Date = std::chrono::system_clock::time_point;

    std::int64_t capturedPerSec = 0;
    std::int64_t sentPerSec = 0;
    double mbps = 0;
    std::optional<std::int64_t> receiverDecodedPerSec;
    std::optional<double> latencyP50Ms;
    std::optional<LogicalSize> mode;
    std::optional<MacSide> macSide;
    std::optional<TextSizePreference> textSize;
    std::map<TextSizePreference, LogicalSize> textSizeModes;
    std::optional<Date> refusedUnpairedAt;
    std::optional<Date> refusedNotLocalAt;
    std::optional<Date> videoPathFailedAt;
    std::optional<Date> connectedAt;
    bool localNetworkDenied = false;
    std::optional<double> refreshHz;
    std::optional<RefreshNote> refreshNote;
    std::optional<Date> externalDisplayUnstableAt;
    bool bonjourMissing = false;
    bool encoderBusy = false;
    bool slowWiFi = false;
    bool slowWiFiTethering = false;
    bool wifiCongested = false;
    bool networkReduced = false;
    std::int64_t outputFps = 60;
    std::optional<OutputLimit> outputLimit;
    std::optional<Date> encoderStoppedSince;
    bool slowWiFiUncertain = false;
    std::optional<Date> pointerDeniedAt;
    bool touchInUse = false;
    bool pointerPausedForSession = false;
    bool receiverReadsNative = true;
    bool receiverWantsTouch = false;
    std::optional<double> receiverBattery;  // 0...1
    std::optional<bool> receiverCharging;
    std::optional<std::string> receiverThermal;
    bool pointerPermitted = false;
    std::optional<Date> captureStoppedSince;
    std::optional<ReceiverLeave> lastLeave;
    std::optional<Date> otherReceiverWaitingAt;
    std::optional<std::string> otherReceiverHost;
    bool receiverViewOnly = false;

    // A phone was admitted: `fps` is the configured frame rate, `features` the phone's list,
    // `viewOnly` whether its device is marked view-only, `networkReduced` whether the network rate
    // is below full scale.
    void receiverAdmitted(std::int64_t fps, const std::vector<std::string>& features, bool viewOnly,
                          bool networkReduced);
    // The phone left with the stream server's close reason at `now`.
    void receiverLeft(std::string_view reason, Date now);
    // The present phone became view-only or stopped being so; `features` is its list (none without
    // a receiver record).
    void viewOnlyChanged(bool viewOnly, const std::vector<std::string>* features);
    // The chain was taken apart: nothing describes a display any more.
    void chainRemoved();
    // A stopped engine: neutral, keeping only whether pointer events may be posted.
    static EngineLive afterStop(bool pointerPermitted);
    // A refused phone outside the local network renews the notice at most once a minute.
    bool noteRefusedNotLocal(Date now);

    friend bool operator==(const EngineLive&, const EngineLive&) = default;
};

}  // namespace duvela
