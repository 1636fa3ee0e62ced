// Why the engine stopped serving: a kind the interface branches on and the text it shows. A plain
// value, so the application and the pairing watch can carry it without the engine; the mapping
// from the errors of a chain build to a failure is declared here and lives with the engine.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct EngineError;
struct CaptureError;
struct CaptureFailure;
class VirtualDisplayError;

struct EngineFailure {
    enum class Kind { listen, permission, display, capture, encoder, setup, unsupported, other };

    Kind kind = Kind::other;
    std::string detail;

    static std::string_view rawValue(Kind kind);
    // Only the exact case names make a kind.
    static std::optional<Kind> kindFromRaw(std::string_view raw);

    // The failure a chain build reports for its error: the error's own text as the detail.
    static EngineFailure forError(const EngineError& error);
    static EngineFailure forError(const CaptureError& error);
    // An error of the capture service that is not the capturer's own counts as any other error.
    static EngineFailure forError(const CaptureFailure& failure);
    // `providerUnavailableNow`: a fresh provider reports an unavailability reason at this moment,
    // which turns an unavailable display into an unsupported machine.
    static EngineFailure forError(const VirtualDisplayError& error, bool providerUnavailableNow);
    // The video encoder's errors, by their description.
    static EngineFailure forEncoderError(std::string description);
    static EngineFailure forOtherError(std::string description);

    // A listener that failed for good: "待ち受けを開始できませんでした（<text>）".
    static EngineFailure listenerFailed(std::string_view failureText);

    friend bool operator==(const EngineFailure&, const EngineFailure&) = default;
};

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::EngineFailure::Kind> {
    using E = duvela::EngineFailure::Kind;
    static constexpr std::array<std::pair<E, std::string_view>, 8> names = {{
        {E::listen, "listen"},
        {E::permission, "permission"},
        {E::display, "display"},
        {E::capture, "capture"},
        {E::encoder, "encoder"},
        {E::setup, "setup"},
        {E::unsupported, "unsupported"},
        {E::other, "other"},
    }};
};
