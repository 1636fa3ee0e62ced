/*
 * Builds the JSON object that describes an encoder's settings in the log, with absent optionals
 * kept as null so that the set of keys is the same in each entry.
 */
#include "DuvelaMacCore/Transport/EncoderConfig.h"

#include <string>

namespace duvela {

JSONValue EncoderConfig::logDescription() const {
    // Both branches are wrapped because an integer and nullptr have no common type for the
    // conditional.
    auto optionalInt = [](const std::optional<std::int64_t>& v) {
        return v ? JSONValue(*v) : JSONValue(nullptr);
    };
    return JSONValue::object({
        {"codec", std::string(rawValue(codec))},
        {"w", width},
        {"h", height},
        {"fps", fps},
        {"avg_bitrate", averageBitRate},
        {"low_latency", lowLatency},
        {"require_hw", requireHardware},
        {"prioritize_speed", prioritizeSpeed},
        {"max_frame_delay", optionalInt(maxFrameDelayCount)},
        {"base_layer_fraction", JSONValue(baseLayerFrameRateFraction)},
        {"max_keyframe_interval_s", JSONValue(maxKeyFrameIntervalDuration)},
        {"probe_ltr", probeLTR},
        {"force_software", forceSoftware},
    });
}

}  // namespace duvela
