#pragma once
// Errors of the capture operations. `CaptureError` is the capturer's own (with its Japanese texts,
// which reach the run log and the owner); `CaptureFailure` is what an operation reports: a
// `CaptureError`, or an error of the capture service passed on unchanged (the content query's).

#include "Platform/Capture/CaptureService.h"

#include <cstdint>
#include <string>
#include <variant>

namespace duvela {

// Seconds as the capturer writes them: the shortest decimal that reads back as the same double,
// always with a fractional part ("10.0", "0.5").
std::string formatSeconds(double seconds);

struct CaptureError {
    enum class Kind { displayNotFound, startFailed, noPermission };
    Kind kind = Kind::startFailed;
    std::uint32_t displayID = 0;  // displayNotFound
    double seconds = 0;           // displayNotFound
    std::string text;             // startFailed

    static CaptureError displayNotFound(std::uint32_t id, double seconds) {
        return {Kind::displayNotFound, id, seconds, {}};
    }
    static CaptureError startFailed(std::string text) {
        return {Kind::startFailed, 0, 0, std::move(text)};
    }
    static CaptureError noPermission() { return {Kind::noPermission, 0, 0, {}}; }

    std::string description() const;
    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

struct CaptureFailure {
    std::variant<CaptureError, platform::CaptureServiceError> cause;

    CaptureFailure(CaptureError error) : cause(std::move(error)) {}
    CaptureFailure(platform::CaptureServiceError error) : cause(std::move(error)) {}

    std::string description() const;
    const CaptureError* captureError() const { return std::get_if<CaptureError>(&cause); }
};

}  // namespace duvela
