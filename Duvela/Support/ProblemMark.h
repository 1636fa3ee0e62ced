// The problem mark of the report pane: it stamps the moment into the run log with a short code,
// shows the code for 8 s, announces it and forwards it to the connected phone. A newer mark
// replaces the code and restarts the 8 s; a late confirmation of an older mark confirms nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DuvelaCommon/RunLogger.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class ProblemMark : public std::enable_shared_from_this<ProblemMark> {
  public:
    static constexpr std::uint64_t shownNs = 8'000'000'000;

    struct Services {
        std::shared_ptr<platform::MainQueue> main;
        std::shared_ptr<RunLogger> logger;
        std::function<std::string()> newCode;
        // The engine phase's name ("streaming", ...).
        std::function<std::string()> phaseName;
        // Sends the code to the phone; `sent` arrives on the main queue. Absent without an engine.
        std::function<void(const std::string&, std::function<void(bool sent)>)> sendToPhone;
        std::function<void(const std::string&)> announce;
        std::function<void(std::optional<std::string>)> setShown;
        std::function<void(bool)> setSentToPhone;
    };

    static std::shared_ptr<ProblemMark> make(Services services);
    void markProblem();
    const std::optional<std::string>& shown() const { return shown_; }

  private:
    explicit ProblemMark(Services services) : services_(std::move(services)) {}
    void setShown(std::optional<std::string> code);

    Services services_;
    std::optional<std::string> shown_;
    platform::Timer clear_;
};

}  // namespace duvela
