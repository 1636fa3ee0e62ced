/*
 * Returns the two build macros' texts, each as a new string.
 */
#include "app/HostVersion.h"

namespace duvela::HostVersion {

std::string shortVersion() {
    return DUVELA_SHORT_VERSION;
}

std::string build() {
    return DUVELA_BUILD_VERSION;
}

}  // namespace duvela::HostVersion
