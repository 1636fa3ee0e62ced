// Why a writer of the video channel's formats refused its input: a count or length that would
// not fit its field. Writers refuse rather than write a wrapped value the phone would misread.
#pragma once

#include <string_view>

namespace duvela {

struct VideoWireError {
    enum class Code {
        tooManyParameterSets,  // more than 65,535 sets in one frame payload
        parameterSetTooLong,   // a set longer than 65,535 bytes
        tooManyIndices,        // more than 65,535 indices in one NACK payload
        tooManyFragments,      // a frame payload that needs more than 65,535 fragments
        payloadTooLarge,       // a frame payload longer than 32 bits can count
    };
    Code code;

    std::string_view description() const;
    friend bool operator==(const VideoWireError&, const VideoWireError&) = default;
};

}  // namespace duvela
