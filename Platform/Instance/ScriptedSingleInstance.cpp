#include "Platform/Instance/ScriptedSingleInstance.h"

namespace duvela::platform {

std::expected<std::optional<OtherInstance>, InstanceError> ScriptedSingleInstance::claim() {
    if (terminated) return std::nullopt;
    return claimAnswer;
}

bool ScriptedSingleInstance::isTerminated(const OtherInstance&) {
    ++checks;
    if (terminatesAtCheck && checks >= *terminatesAtCheck) terminated = true;
    return terminated;
}

std::expected<void, InstanceError> ScriptedSingleInstance::send(const OtherInstance& other,
                                                                InstanceCommand command) {
    sent.emplace_back(other.pid, command);
    if (sendAnswer && quitsOnSwitch && command == InstanceCommand::quitForSwitch) terminated = true;
    return sendAnswer;
}

}  // namespace duvela::platform
