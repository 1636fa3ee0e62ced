/*
 * Maps each refusal code to a fixed English phrase. The views point at string literals, so they
 * stay valid after the error object is gone.
 */
#include "DuvelaProtocol/VideoWireError.h"

namespace duvela {

std::string_view VideoWireError::description() const {
    switch (code) {
        case Code::tooManyParameterSets:
            return "too many parameter sets for one frame payload";
        case Code::parameterSetTooLong:
            return "a parameter set is longer than 65535 bytes";
        case Code::tooManyIndices:
            return "too many fragment indices for one NACK payload";
        case Code::tooManyFragments:
            return "the frame payload needs more than 65535 fragments";
        case Code::payloadTooLarge:
            return "the frame payload is longer than 4294967295 bytes";
    }
    // Reached only when `code` holds a value outside the enumerators.
    return "video wire error";
}

}  // namespace duvela
