// Writing the displays to the X server: the screen size, the CRTCs of the hosts and of virtual
// displays on spare outputs, the RandR monitors of virtual displays on a grown screen, the stretch
// of the host output over such a screen, and the registry. Callers hold the server grabbed so
// that no other copy interleaves a change. Internal to the display layer.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Display/LinuxX11State.h"

namespace duvela::platform::x11 {

// Writes the displays of `st` (pixel targets, modes, activity) to the server: screen size, CRTCs,
// monitors and the registry. Positions are shifted so that the root starts at 0.
DisplayOutcome commit(Server& server, State& st);
// A CRTC that can drive `output`: its own, else one that drives nothing; 0 when none is free.
RRCrtc freeCrtcFor(Server& server, State& st, RROutput output);
// Removes from the output every mode the display added that is not in `keep`.
void pruneVirtualModes(Server& server, State& st, RROutput output, DisplayID id,
                       const std::vector<RRMode>& keep);

}  // namespace duvela::platform::x11
