// The queue the network layer runs its handlers on: a serial queue whose Asio loop carries the
// sockets of the listeners and connections started on it.
#pragma once

#include "Platform/Runtime/AsioSerialQueue.h"

namespace duvela::platform {
using NetQueue = AsioSerialQueue;
}
