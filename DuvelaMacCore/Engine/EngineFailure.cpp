/*
 * Sorts errors from the engine, capture, virtual display, encoder and listener into one failure
 * type, a kind plus a text for the user. The overloads of forError choose the kind by the error's
 * type and content, and mostly keep the error's own description as the text.
 */
#include "DuvelaMacCore/Engine/EngineFailure.h"

namespace duvela {

std::string_view EngineFailure::rawValue(Kind kind) {
    return json::enumName(kind);
}

std::optional<EngineFailure::Kind> EngineFailure::kindFromRaw(std::string_view raw) {
    return json::enumFromName<Kind>(raw);
}

EngineFailure EngineFailure::forError(const EngineError& error) {
    switch (error.kind) {
        case EngineError::Kind::noPermission:
            return {Kind::permission, error.description()};
        case EngineError::Kind::modeNotReady:
            return {Kind::display, error.description()};
        case EngineError::Kind::cancelled:
            break;
    }
    return {Kind::other, error.description()};
}

EngineFailure EngineFailure::forError(const CaptureError& error) {
    const Kind kind =
        error.kind == CaptureError::Kind::noPermission ? Kind::permission : Kind::capture;
    return {kind, error.description()};
}

EngineFailure EngineFailure::forError(const CaptureFailure& failure) {
    // A capture error of the program's own keeps its finer mapping, so a missing permission still
    // ends as permission; anything else becomes other.
    if (const auto* own = failure.captureError()) return forError(*own);
    return {Kind::other, failure.description()};
}

EngineFailure EngineFailure::forError(const VirtualDisplayError& error,
                                      bool providerUnavailableNow) {
    // Both conditions are needed: an unavailable error counts as unsupported only if the provider
    // is still unavailable now. If it has since come back, the kind is display.
    const bool unsupported =
        error.kind() == VirtualDisplayError::Kind::unavailable && providerUnavailableNow;
    return {unsupported ? Kind::unsupported : Kind::display, error.description()};
}

EngineFailure EngineFailure::forEncoderError(std::string description) {
    return {Kind::encoder, std::move(description)};
}

EngineFailure EngineFailure::forOtherError(std::string description) {
    return {Kind::other, std::move(description)};
}

EngineFailure EngineFailure::listenerFailed(std::string_view failureText) {
    std::string detail = "待ち受けを開始できませんでした（";
    detail.append(failureText);
    detail.append("）");
    return {Kind::listen, std::move(detail)};
}

bool isDisplayModeError(const EngineError& error) {
    return error.kind == EngineError::Kind::modeNotReady;
}

// Every virtual display error counts, whereas of the engine's own errors only modeNotReady does.
bool isDisplayModeError(const VirtualDisplayError&) {
    return true;
}

}  // namespace duvela
