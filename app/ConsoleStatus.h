// What `duvela` says on standard error about its engine: the phase each time it becomes another
// one (not the engine's "stopped" before it first starts), the port once the listener is bound (and
// again when it moves; each listener's with its protocol where they differ), and that the asked
// port could not be used when the listener moved to another one. The engine reports changes of any
// kind; this keeps what was said and answers only the lines that are news. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duvela {

class ConsoleStatus {
  public:
    // `askedPort`: the port the listener was asked to bind, 0 for any.
    explicit ConsoleStatus(std::uint16_t askedPort) : askedPort_(askedPort) {}

    // The lines to print for the engine's state now: its phase, the control listener's TCP port
    // and the video listener's UDP port (either absent while not bound).
    std::vector<std::string> update(std::string_view phase, std::optional<std::uint16_t> port,
                                    std::optional<std::uint16_t> udpPort = std::nullopt);

  private:
    std::uint16_t askedPort_;
    std::optional<std::string> phase_;
    // The TCP port said, and the UDP port where it was said apart from it.
    std::optional<std::pair<std::uint16_t, std::optional<std::uint16_t>>> said_;
};

}  // namespace duvela
