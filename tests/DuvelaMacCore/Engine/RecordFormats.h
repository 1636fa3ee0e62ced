// The formats of the engine's per-second and receiver records: every field with the JSON types it
// may take, in the order the format lists them. A checker compares a built record's field list with
// its format, and a line read back from the run log with the same format, so a record can neither
// lose a field nor change a field's type unnoticed.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "DuvelaMacCore/Engine/RecordFields.h"

namespace duvela::testing {

// Here integer and number are separate kinds: number means a value written as floating point, such
// as 2.0, and a plain 2 does not match it.
enum class JSONKind { integer, number, boolean, string, object, array };

// Nullable means the value may be null, not that the key may be missing; violations reports a
// missing key either way.
struct FieldFormat {
    std::string key;
    JSONKind kind;
    bool nullable = false;
};

using RecordFormat = std::vector<FieldFormat>;

inline bool kindMatches(const nlohmann::json& value, const FieldFormat& f) {
    // Null is settled before the kind, because none of the type checks below accepts it and a
    // nullable field would otherwise fail.
    if (value.is_null()) return f.nullable;
    switch (f.kind) {
        case JSONKind::integer:
            // True for signed and unsigned integers alike, but not for 2.0.
            return value.is_number_integer();
        case JSONKind::number:
            return value.is_number_float();
        case JSONKind::boolean:
            return value.is_boolean();
        case JSONKind::string:
            return value.is_string();
        case JSONKind::object:
            return value.is_object();
        case JSONKind::array:
            return value.is_array();
    }
    // Reached only if the kind holds none of the listed values, as each case above returns.
    return false;
}

// Every difference between a line of the run log and the format, as readable texts.
inline std::vector<std::string> violations(const nlohmann::json& line, const RecordFormat& format) {
    std::vector<std::string> problems;
    // These three keys may stand on a line without being in a format. They are accepted and not
    // required, so a line that lacks one is not reported.
    std::set<std::string> expected = {"event", "t", "mono_s"};
    for (const auto& f : format) {
        expected.insert(f.key);
        if (!line.contains(f.key)) {
            problems.push_back("missing " + f.key);
            // Skips the type check, because at() throws for a key that is not there.
            continue;
        }
        if (!kindMatches(line.at(f.key), f)) problems.push_back("wrong type of " + f.key);
    }
    // The second direction finds keys that the format does not know. Field order is not checked
    // here: a json object sorts its keys, so only the built field list can show it.
    for (const auto& [key, value] : line.items())
        if (!expected.contains(key)) problems.push_back("unexpected " + key);
    return problems;
}

// The keys of a built record in their order.
inline std::vector<std::string> keys(const RecordFields& fields) {
    // A vector and not a set, so comparing two of these finds missing, extra, repeated and
    // misplaced fields. Types are left to violations.
    std::vector<std::string> out;
    for (const auto& [key, value] : fields) out.push_back(key);
    return out;
}

// Gives the same shape as the overload for built records, so a test can compare the two directly.
inline std::vector<std::string> keys(const RecordFormat& format) {
    std::vector<std::string> out;
    for (const auto& f : format) out.push_back(f.key);
    return out;
}

namespace RecordFormats {

using K = JSONKind;

// A third value of true makes a field nullable; rows without it need a real value. So encode_ms
// may be null, whereas status or sent_by_stream must be an object, if need be an empty one. The
// kinds differ between similar fields too: gpu_pct is an integer, cpu_pct a number.
inline const RecordFormat sendSecond = {
    {"complete", K::integer},
    {"captured", K::integer},
    {"sent_frames", K::integer},
    {"skipped_backlog", K::integer},
    {"mbps", K::number},
    {"keyframes", K::integer},
    {"nacks", K::integer},
    {"nack_deduped", K::integer},
    {"encode_ms", K::object, true},
    {"encode_ms_all", K::object, true},
    {"stream_errors", K::object},
    {"extra_rebuilds", K::integer},
    {"callbacks", K::integer},
    {"status", K::object},
    {"footprint_mb", K::number, true},
    {"thermal_state", K::string},
    {"gpu_warmup", K::boolean},
    {"gpu_pct", K::integer, true},
    {"emitted", K::integer},
    {"paced", K::integer},
    {"superseded", K::integer},
    {"emitted_later", K::integer},
    {"flushed_by_timer", K::integer},
    {"held_ms", K::object, true},
    {"backlog_replaced", K::integer},
    {"backlog_sent_later", K::integer},
    {"tail_resends", K::integer},
    {"streams", K::integer},
    {"window_ms", K::number},
    {"refresh_hz", K::number},
    {"battery", K::object, true},
    {"cpu_pct", K::number, true},
    {"sent_by_stream", K::object},
    {"encode_p50_by_stream", K::object},
    {"vt_dropped", K::object},
    {"dropped_resends", K::integer},
    {"no_display_time", K::integer},
};

// Apart from paused, these fields also appear in sendSecond with the same kinds and nullability,
// so a change to one of them there may be needed here as well.
inline const RecordFormat lingerSecond = {
    {"complete", K::integer},     {"callbacks", K::integer}, {"emitted", K::integer},
    {"refresh_hz", K::number},    {"paused", K::boolean},    {"gpu_pct", K::integer, true},
    {"battery", K::object, true}, {"window_ms", K::number},  {"cpu_pct", K::number, true},
};

// Only the first two rows refuse null, so a message with just its required counts still fills a
// valid record. The last two are derived from the display counts and the delay: 60 displayed and 2
// dropped give 58 shown, and 116 ms over 58 frames gives 2.0. Row order matters, because the built
// record's keys are compared with it.
inline const RecordFormat receiverReport = {
    {"decoded", K::integer},
    {"lost", K::integer},
    {"latency_p50_ms", K::number, true},
    {"latency_p95_ms", K::number, true},
    {"clock_rtt_min_ms", K::number, true},
    {"nacks_sent", K::integer, true},
    {"nack_datagrams", K::integer, true},
    {"nack_send_errors", K::integer, true},
    {"keyframe_requests", K::integer, true},
    {"decode_errors", K::integer, true},
    {"max_decode_interval_ms", K::number, true},
    {"clock_offset_ms", K::number, true},
    {"unique", K::integer, true},
    {"recovered_by_nack", K::integer, true},
    {"bytes", K::integer, true},
    {"received", K::integer, true},
    {"recovery_ms", K::array, true},
    {"cpu_pct", K::number, true},
    {"footprint_mb", K::number, true},
    {"battery_level", K::number, true},
    {"battery_charging", K::boolean, true},
    {"low_power", K::boolean, true},
    {"smooth", K::boolean, true},
    {"decode_p50_ms", K::number, true},
    {"decode_p95_ms", K::number, true},
    {"thermal", K::string, true},
    {"window_ms", K::number, true},
    {"display_replaced", K::integer, true},
    {"latency_cb_p50_ms", K::number, true},
    {"e2r_p95_ms", K::number, true},
    {"stale_fragments", K::integer, true},
    {"rejected_fragments", K::integer, true},
    {"resyncs", K::integer, true},
    {"coalesced_frames", K::integer, true},
    {"streams", K::integer, true},
    {"reordered", K::integer, true},
    {"displayed", K::integer, true},
    {"display_dropped", K::integer, true},
    {"display_delay_ms", K::number, true},
    {"display_shown", K::integer, true},
    {"display_delay_per_frame_ms", K::number, true},
};

}  // namespace RecordFormats

}  // namespace duvela::testing
