// The fields of one run-log record in the order its format lists them. The run log writes keys in
// ascending order; the ordered list is what a record builder returns, so that a format's field
// list can be compared as it is written down, and what `logFields` hands to the logger.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "DuvelaCommon/JSONValue.h"

namespace duvela {

using RecordFields = std::vector<std::pair<std::string, JSONValue>>;

inline LogFields logFields(const RecordFields& fields) {
    LogFields out;
    for (const auto& [key, value] : fields) out[key] = value;
    return out;
}

}  // namespace duvela
