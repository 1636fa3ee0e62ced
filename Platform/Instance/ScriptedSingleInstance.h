// The single-instance double for tests of the application: the claim's answer, the other copy's
// end and the answers to commands are set by the test, and every command sent is recorded.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "Platform/Instance/SingleInstance.h"

namespace duvela::platform {

class ScriptedSingleInstance final : public SingleInstance {
  public:
    std::expected<std::optional<OtherInstance>, InstanceError> claim() override;
    bool isTerminated(const OtherInstance& other) override;
    std::expected<void, InstanceError> send(const OtherInstance& other,
                                            InstanceCommand command) override;
    std::expected<void, InstanceError> takeOver(const OtherInstance& holder) override;

    // What `claim` answers; a claim after the other copy ended is granted.
    std::expected<std::optional<OtherInstance>, InstanceError> claimAnswer = std::nullopt;
    // The other copy ends at this call of `isTerminated` (counting from 1); never when none.
    std::optional<int> terminatesAtCheck;
    // The other copy ends when it accepts a quitForSwitch.
    bool quitsOnSwitch = false;
    // The other copy is quitting: it refuses a reopen and a check.
    bool quitting = false;
    // What `send` answers otherwise; a quitForSwitch gets `switchAnswer` when one is set.
    std::expected<void, InstanceError> sendAnswer = {};
    std::optional<std::expected<void, InstanceError>> switchAnswer;
    // What `takeOver` answers (it is recorded among the commands sent); granted, it is the claim.
    std::expected<void, InstanceError> takeOverAnswer = {};

    int checks = 0;
    bool terminated = false;
    std::vector<std::pair<pid_t, InstanceCommand>> sent;
};

}  // namespace duvela::platform
