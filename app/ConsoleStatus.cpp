#include "app/ConsoleStatus.h"

#include <fmt/format.h>

namespace duvela {

std::vector<std::string> ConsoleStatus::update(std::string_view phase,
                                               std::optional<std::uint16_t> port,
                                               std::optional<std::uint16_t> udpPort) {
    std::vector<std::string> lines;
    if (phase_ != phase) {
        // The engine is "stopped" before it ever starts: said then, it would read as the program
        // having stopped.
        const bool notYetStarted = !phase_ && phase == "stopped";
        phase_ = std::string(phase);
        if (!notYetStarted) lines.push_back(*phase_);
    }
    // The place is said once both listeners are bound: a listener still binding, or one that
    // fails and moves both elsewhere, has no port to name yet. A listener that is gone (stopped,
    // failed) keeps its last place said.
    if (!port || !udpPort) return lines;
    const std::pair now{*port, *udpPort};
    if (now == said_) return lines;
    // Someone opening the firewall by hand needs each port with its protocol.
    const std::string where = *port == *udpPort
                                  ? fmt::format("port {} (TCP and UDP)", *port)
                                  : fmt::format("port {} (TCP) and port {} (UDP)", *port, *udpPort);
    const bool moved = askedPort_ != 0 && (*port != askedPort_ || *udpPort != askedPort_);
    const bool firstMove = !said_ || (said_->first == askedPort_ && said_->second == askedPort_);
    if (moved && firstMove)
        lines.push_back(
            fmt::format("port {} cannot be used; listening on {} instead", askedPort_, where));
    else
        lines.push_back("listening on " + where);
    said_ = now;
    return lines;
}

}  // namespace duvela
