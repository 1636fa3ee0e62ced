// Why an encoder could not be created: the compression session was not made, or was made and
// could not be prepared. Carries the session's status.
#pragma once

#include <cstdint>
#include <string>

namespace duvela {

struct EncoderError {
    enum class Kind { createFailed, prepareFailed };
    Kind kind = Kind::createFailed;
    std::int32_t status = 0;

    static EncoderError createFailed(std::int32_t status) { return {Kind::createFailed, status}; }
    static EncoderError prepareFailed(std::int32_t status) { return {Kind::prepareFailed, status}; }

    std::string description() const;

    friend bool operator==(const EncoderError&, const EncoderError&) = default;
};

}  // namespace duvela
