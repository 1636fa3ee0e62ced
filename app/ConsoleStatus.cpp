#include "app/ConsoleStatus.h"

#include <fmt/format.h>

namespace duvela {

std::vector<std::string> ConsoleStatus::update(std::string_view phase,
                                               std::optional<std::uint16_t> port) {
    std::vector<std::string> lines;
    if (phase_ != phase) {
        // The engine is "stopped" before it ever starts: said then, it would read as the program
        // having stopped.
        const bool notYetStarted = !phase_ && phase == "stopped";
        phase_ = std::string(phase);
        if (!notYetStarted) lines.push_back(*phase_);
    }
    // A listener that is gone (stopped, failed) keeps its last port said.
    if (port && port != port_) {
        if (askedPort_ != 0 && *port != askedPort_ && port_.value_or(askedPort_) == askedPort_)
            lines.push_back(fmt::format("port {} cannot be used; listening on port {} instead",
                                        askedPort_, *port));
        else
            lines.push_back(fmt::format("listening on port {}", *port));
        port_ = port;
    }
    return lines;
}

}  // namespace duvela
