// This build's version texts, which the phone is told in every stream configuration. They are set
// when the build is configured (DUVELA_SHORT_VERSION, DUVELA_BUILD_VERSION).
#pragma once

#include <string>

namespace duvela::HostVersion {

std::string shortVersion();
std::string build();

}  // namespace duvela::HostVersion
