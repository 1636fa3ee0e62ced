/*
 * Joins the name of the failed VideoToolbox call, chosen by the error's kind, and its numeric
 * OSStatus into one text.
 */
#include "DuvelaMacCore/Transport/EncoderError.h"

namespace duvela {

std::string EncoderError::description() const {
    const char* what = kind == Kind::createFailed
                           ? "VTCompressionSessionCreate 失敗 OSStatus="
                           : "VTCompressionSessionPrepareToEncodeFrames 失敗 OSStatus=";
    return what + std::to_string(status);
}

}  // namespace duvela
