// Reads back the lines a run logger wrote, for tests that check what a component logged.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaCommon/RunLogger.h"

namespace duvela::testing {

// The lines of `event` in the logger's current file, oldest first; every line when empty.
inline std::vector<nlohmann::json> logLines(const RunLogger& logger, std::string_view event = {}) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(logger.currentURL());
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && (event.empty() || j.value("event", "") == event))
            lines.push_back(j);
    }
    return lines;
}

}  // namespace duvela::testing
