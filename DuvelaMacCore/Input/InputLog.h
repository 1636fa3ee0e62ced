// Where the injectors write their run-log lines: the run log in the program, a recorder in tests.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaCommon/RunLogger.h"

namespace duvela {

struct InputLog {
    std::function<void(std::string_view event, LogFields fields)> write;

    void operator()(std::string_view event, LogFields fields = {}) const {
        if (write) write(event, std::move(fields));
    }

    static InputLog to(std::shared_ptr<RunLogger> logger) {
        return {[logger = std::move(logger)](std::string_view event, LogFields fields) {
            logger->log(event, std::move(fields));
        }};
    }
};

}  // namespace duvela
