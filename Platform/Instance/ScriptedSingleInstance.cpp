/*
 * Plays the other copy from preset answers. `terminated` is the state the methods share: a check,
 * an accepted quitForSwitch or a granted takeover raises it, nothing here lowers it, and from then
 * on `claim` grants the claim whatever `claimAnswer` holds.
 */
#include "Platform/Instance/ScriptedSingleInstance.h"

namespace duvela::platform {

std::expected<std::optional<OtherInstance>, InstanceError> ScriptedSingleInstance::claim() {
    if (terminated) return std::nullopt;
    return claimAnswer;
}

bool ScriptedSingleInstance::isTerminated(const OtherInstance&) {
    ++checks;
    // With `terminatesAtCheck` at 3, two calls answer false and the third true, unless a command
    // ended the copy sooner.
    if (terminatesAtCheck && checks >= *terminatesAtCheck) terminated = true;
    return terminated;
}

std::expected<void, InstanceError> ScriptedSingleInstance::send(const OtherInstance& other,
                                                                InstanceCommand command) {
    // Recorded before the answer is chosen, so refused commands appear too.
    sent.emplace_back(other.pid, command);
    if (quitting && command != InstanceCommand::quitForSwitch)
        return std::unexpected(InstanceError{InstanceError::Kind::refused, 0});
    const auto answer =
        command == InstanceCommand::quitForSwitch && switchAnswer ? *switchAnswer : sendAnswer;
    if (answer && quitsOnSwitch && command == InstanceCommand::quitForSwitch) terminated = true;
    return answer;
}

std::expected<void, InstanceError> ScriptedSingleInstance::takeOver(const OtherInstance& holder) {
    sent.emplace_back(holder.pid, InstanceCommand::takeOver);
    if (takeOverAnswer) terminated = true;
    return takeOverAnswer;
}

}  // namespace duvela::platform
