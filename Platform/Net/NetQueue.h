// The queue the network layer runs its handlers on: an Asio io_context driven by one thread.
#pragma once

namespace asio {
class io_context;
}

namespace duvela::platform {
using NetQueue = asio::io_context;
}
