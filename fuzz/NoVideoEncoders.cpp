// The stream server's control path never opens an encoder, so the fuzz build of it leaves the
// codec libraries out: to it this machine has no video encoders.
#include "Platform/Codec/CompressionSession.h"

namespace duvela::platform {

std::vector<std::map<std::string, PropertyValue>> videoEncoderList(std::uint32_t) {
    return {};
}

}  // namespace duvela::platform
