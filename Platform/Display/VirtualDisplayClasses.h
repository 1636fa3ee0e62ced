// The four virtual-display classes (descriptor, settings, mode, display) with the selectors and
// type encodings the provider expects, registered in a new runtime whose display objects drive the
// given backend. A display object removes its display from the backend when its last reference
// goes. The runtime keeps the backend alive only weakly: it is owned by the display connection.
#pragma once

#include <memory>

#include "Platform/Display/ObjectRuntime.h"
#include "Platform/Display/VirtualDisplayBackend.h"

namespace duvela::platform {

std::shared_ptr<ObjectRuntime> makeVirtualDisplayRuntime(
    const std::shared_ptr<VirtualDisplayBackend>& backend);

}  // namespace duvela::platform
