// The facts the connection checks read, from the model's state: one reading for the panel's
// checks card and the support report, so the two never tell the same machine apart.
#pragma once

#include <chrono>

#include "Duvela/Model/MacAppModel.h"
#include "DuvelaMacCore/Checks/MacConnectionChecks.h"

namespace duvela {

// The port only while accepting: a port kept from an earlier listener is not listening.
MacConnectionChecks::Facts connectionFacts(const ModelState& state,
                                           std::chrono::system_clock::time_point now);

}  // namespace duvela
