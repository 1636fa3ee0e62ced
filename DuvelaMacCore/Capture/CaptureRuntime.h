#pragma once
// What the capturer needs of the program's queues and of the run log, as plain functions so that
// the owner can wire in the real queues and logger and tests a manual, virtual-time version.

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Capture/BoundedWait.h"
#include "Platform/Capture/CaptureService.h"
#include "Platform/Runtime/Queue.h"

#include <functional>
#include <string>
#include <string_view>

namespace duvela {

struct CaptureRuntime {
    // The capturer's serial queue ("duvela.capture"): its state machine, the operations and their
    // gate, samples, the pacer's flush timer, carried frames and lookup pauses all run on it, one
    // at a time.
    platform::CaptureQueuePost postCapture;
    std::function<void(std::uint64_t delayNs, std::function<void()>)> postCaptureAfter;
    // The global queue: time-outs of bounded waits.
    AfterDelay afterGlobal;

    // On the program's queues: the capturer's serial queue and a queue standing for the global one.
    static CaptureRuntime on(std::shared_ptr<platform::Queue> capture,
                             std::shared_ptr<platform::Queue> global) {
        CaptureRuntime r;
        r.postCapture = [capture](std::function<void()> block) { capture->post(std::move(block)); };
        r.postCaptureAfter = [capture](std::uint64_t delayNs, std::function<void()> block) {
            capture->postAfter(delayNs, std::move(block));
        };
        r.afterGlobal = [global](std::uint64_t delayNs, std::function<void()> block) {
            global->postAfter(delayNs, std::move(block));
        };
        return r;
    }
};

struct CaptureLog {
    std::function<void(std::string_view event, LogFields fields)> log;
    std::function<void(const std::string& line)> echoLine;

    void operator()(std::string_view event, LogFields fields = {}) const {
        if (log) log(event, std::move(fields));
    }
    void echo(const std::string& line) const {
        if (echoLine) echoLine(line);
    }

    // Into the run log.
    static CaptureLog to(std::shared_ptr<RunLogger> logger) {
        CaptureLog log;
        log.log = [logger](std::string_view event, LogFields fields) {
            logger->log(event, std::move(fields));
        };
        log.echoLine = [logger](const std::string& line) { logger->echoLine(line); };
        return log;
    }
};

}  // namespace duvela
