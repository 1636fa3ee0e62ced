// A stand-in for the engine behind the application's engine face: it records every call, answers
// start with what the test chose, holds stop completions until the test finishes them, and lets
// the test set the state and tell the observers, so the model's tests run without a server,
// display or phone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DuvelaMacCore/Engine/EngineApi.h"
#include "DuvelaMacCore/Engine/EngineObservers.h"

namespace duvela::testing {

class FakeEngine final : public EngineApi {
  public:
    struct Applied {
        EngineSettings settings;
        SettingsCause cause = SettingsCause::user;
        friend bool operator==(const Applied&, const Applied&) = default;
    };
    struct ProblemMark {
        std::string code;
        std::function<void(bool sent)> completion;
    };

    // The engine as made from these options: stopped, with the options' settings.
    explicit FakeEngine(const EngineOptions& options = {});

    // MARK: the face
    std::expected<void, ServerStartError> start() override;
    void stop(std::string reason, Done done = nullptr) override;
    EngineState state() const override { return state_; }
    ObserverID addObserver(EngineObserver observer) override;
    void removeObserver(ObserverID id) override;
    void apply(const EngineSettings& settings, SettingsCause cause) override;
    void perform(EngineCommand command) override;
    void disconnectDevice(const std::string& deviceID) override;
    void markProblem(std::string code, std::function<void(bool sent)> completion) override;

    // MARK: what the test sets
    // What start answers; on success the phase turns listening and the observers are told.
    std::expected<void, ServerStartError> startResult;
    // Whether apply takes the settings into the state (a real engine does unless it refuses).
    bool applyTakesSettings = true;

    // Replaces the state without telling anyone (the pairing view follows the phase).
    void setState(EngineState state);
    void setPhase(EnginePhase<ReceiverPeer> phase);
    EngineState& mutableState() { return state_; }
    void notifyChanged() const { observers_.notifyChanged(); }
    void notifyReceiverUnpaired(const std::string& deviceID) const {
        observers_.notifyReceiverUnpaired(deviceID);
    }
    // Ends the pending stops: the phase turns stopped, the observers are told, then every held
    // completion runs in the order the stops came.
    void finishStops();

    // MARK: what the test reads
    int starts = 0;
    std::vector<std::string> stopReasons;
    std::vector<Done> pendingStops;
    std::vector<Applied> applied;
    std::vector<EngineCommand> commands;
    std::vector<std::string> disconnectedDevices;
    std::vector<ProblemMark> problemMarks;
    std::size_t observerCount() const { return observers_.size(); }

  private:
    EngineState state_;
    EngineObservers observers_;
};

}  // namespace duvela::testing
