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
    // A listener that is gone (stopped, failed) keeps its last port said.
    if (!port) return lines;
    const auto apart = udpPort && *udpPort != *port ? udpPort : std::nullopt;
    const std::pair now{*port, apart};
    if (now == said_) return lines;
    // Someone opening the firewall by hand needs both ports where the listeners are apart.
    const std::string where = apart ? fmt::format("port {} (TCP) and port {} (UDP)", *port, *apart)
                                    : fmt::format("port {}", *port);
    const bool firstMove = !said_ || said_->first == askedPort_;
    if (askedPort_ != 0 && *port != askedPort_ && firstMove)
        lines.push_back(
            fmt::format("port {} cannot be used; listening on {} instead", askedPort_, where));
    else
        lines.push_back("listening on " + where);
    said_ = now;
    return lines;
}

}  // namespace duvela
