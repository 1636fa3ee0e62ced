// The frame rate sent to the phone (60 or 120), the limit the capture keeps to and the reason
// shown when the higher rate is not used, from the phone's wishes and condition and this
// machine's. The output-rate policy weighs the reasons; this adds the engine's facts around it
// and the "output_fps" record. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "DuvelaMacCore/Engine/OutputLimit.h"
#include "DuvelaMacCore/Engine/RecordFields.h"
#include "DuvelaMacCore/Engine/RefreshNote.h"

namespace duvela {

namespace OutputRateRules {

struct Facts {
    std::optional<bool> smooth;     // the phone's smooth-display setting; absent counts as off
    std::optional<bool> lowPower;   // the phone's low-power mode; absent counts as off
    bool supportsHighRate = false;  // the phone announced "highFrameRate"
    bool macLowPower = false;
    bool macHot = false;              // the machine's heat hold
    bool receiverHot = false;         // the phone's heat hold
    bool encoderBusy = false;         // the encoder busy hold
    std::optional<double> actualHz;   // the measured rate of the virtual display
    double requestedHz = 60;          // the rate the display was made or last switched with
    double configuredRefreshHz = 60;  // the user's refresh setting
    std::optional<RefreshNote> chainNote;
};

struct Choice {
    std::int64_t fps = 60;
    std::optional<std::int64_t> captureLimit;
    std::optional<OutputLimit> limit;
    friend bool operator==(const Choice&, const Choice&) = default;
};

Choice choose(const Facts& facts);

// "output_fps" for a change from `fromFps` to the choice; `macThermal` is the machine's thermal
// state name.
RecordFields outputFpsRecord(const Choice& choice, std::int64_t fromFps, const Facts& facts,
                             std::string_view macThermal);

}  // namespace OutputRateRules

}  // namespace duvela
