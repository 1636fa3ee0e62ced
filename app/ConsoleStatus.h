// What `duvela` says on standard error about its engine: the phase each time it becomes another
// one (not the engine's "stopped" before it first starts), the ports once both listeners are bound
// (and again when they move), each with its protocol, and that the asked port could not be used
// when the listeners moved to others. The engine reports changes of any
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
    // and the video listener's UDP port (each absent while not bound).
    std::vector<std::string> update(std::string_view phase, std::optional<std::uint16_t> port,
                                    std::optional<std::uint16_t> udpPort);

  private:
    std::uint16_t askedPort_;
    std::optional<std::string> phase_;
    // The TCP and UDP ports last said.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> said_;
};

}  // namespace duvela
