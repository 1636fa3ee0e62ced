// One control message of every kind, each with its optional members filled, for round-trip tests,
// fuzz seeds and the decoding benchmark.
#pragma once

#include <vector>

#include "DuvelaProtocol/ControlMessage.h"

namespace duvela::testing {

// 24 messages, one per kind, in the declared order of the kinds.
std::vector<ControlMessage> everyKindOfControlMessage();

}  // namespace duvela::testing
