// Small texts the panel's views share: Japanese-script detection for failure details, the
// connected time, why the phone left, and how a phone is named.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Model/Policies/LeaveAdvice.h"

namespace duvela::panel {

// Kana (U+3040...U+30FF) or a CJK unified ideograph (U+4E00...U+9FFF); nothing else counts.
bool containsKanaOrKanji(std::string_view text);
// The failure detail as shown: a Japanese detail is replaced by a sentence for a user whose
// first language is not Japanese.
std::string failureDetailText(std::string_view detail,
                              const std::vector<std::string>& preferredLanguages);
std::string elapsedText(std::chrono::system_clock::time_point since,
                        std::chrono::system_clock::time_point now);
std::optional<std::string> leaveReasonText(std::optional<ReceiverLeave> leave, LeaveAdvice advice);

// The nickname of the phone's device, else its cleaned advertised name ("iPhone" when empty).
// Plain text, not escaped.
std::string phoneDisplayName(const ModelState& state, const ReceiverPeer& peer);
// The nickname followed by the name in full-width parentheses when they differ, else the name.
std::string deviceLabel(const ModelState& state, const std::optional<std::string>& deviceID,
                        const std::string& name);

// The route sentence of the status line and the connection details.
std::string routeSentence(ConnectionRoute route);

}  // namespace duvela::panel
