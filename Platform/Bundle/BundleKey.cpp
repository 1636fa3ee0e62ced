/*
 * Parses the build's key macro; text that parseBundleKey rejects leaves no signer.
 */
#include "Platform/Bundle/BundleSignature.h"

namespace duvela::platform {

std::optional<BundlePublicKey> BundleSignature::compiledInKey() {
    return parseBundleKey(DUVELA_BUNDLE_PUBLIC_KEY);
}

}  // namespace duvela::platform
