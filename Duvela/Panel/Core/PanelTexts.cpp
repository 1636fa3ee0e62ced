/*
 * Builds the short texts shared by the panel's views from the model's state and plain values. The
 * functions keep no state of their own. Where a text may have nothing to say, the result is empty
 * and the caller shows no line.
 */
#include "Duvela/Panel/Core/PanelTexts.h"

#include <unicode/utf8.h>

#include <fmt/format.h>

#include "DuvelaProtocol/DisplayText.h"
#include "DuvelaUI/Core/ConnectionRouteDisplay.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela::panel {

bool containsKanaOrKanji(std::string_view text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT moves i past the character it reads, which is what ends the loop. Ill-formed
        // bytes give a negative c, which lies in neither range.
        U8_NEXT(text.data(), i, length, c);
        if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF)) return true;
    }
    return false;
}

std::string failureDetailText(std::string_view detail,
                              const std::vector<std::string>& preferredLanguages) {
    // Only the first language counts, and by its prefix, so "ja-JP" keeps the original detail. An
    // empty list keeps it too.
    if (!preferredLanguages.empty() && !preferredLanguages.front().starts_with("ja") &&
        containsKanaOrKanji(detail))
        return localized({"詳しい説明は、不具合の報告に入ります。"});
    return std::string(detail);
}

std::string elapsedText(std::chrono::system_clock::time_point since,
                        std::chrono::system_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - since).count();
    // The cast drops the fraction: 59 seconds give 0 minutes and the text for a fresh connection,
    // as does a negative span after the clock was set back. 125 minutes become 2 hours and 5
    // minutes.
    const auto minutes = static_cast<long long>(seconds / 60.0);
    if (minutes < 1) return localized({"今つないだ"});
    if (minutes <= 59) return fmt::format("{} 分", minutes);
    return fmt::format("{} 時間 {} 分", minutes / 60, minutes % 60);
}

std::optional<std::string> leaveReasonText(std::optional<ReceiverLeave> leave, LeaveAdvice advice) {
    if (!leave) return std::nullopt;
    switch (*leave) {
        case ReceiverLeave::closedOnPhone:
            return localized({"iPhone で|Duvela が|閉じられたか、|画面が|ロックされました。"});
        case ReceiverLeave::receiverUser:
            return localized({"iPhone で|「接続を切る」が|押されました。"});
        case ReceiverLeave::other:
            return std::nullopt;
        // Only a lost connection goes on to the advice; the other reasons are fully answered
        // above.
        case ReceiverLeave::lostConnection:
            break;
    }
    switch (advice) {
        case LeaveAdvice::sameWiFi:
            return localized(
                {"通信が|途切れました。|iPhone が|同じ Wi-Fi に|いるか|確かめてください。"});
        case LeaveAdvice::sameNetwork:
            return localized(
                {"通信が|途切れました。|iPhone が、|この Mac と|同じ|ネットワークに|いるか|"
                 "確かめてください。"});
        case LeaveAdvice::wifiOn:
            return localized(
                {"通信が|途切れました。|Mac と|iPhone の|Wi-Fi が|オンか|確かめてください。"});
        case LeaveAdvice::hotspot:
            return localized(
                {"通信が|途切れました。|Mac が|iPhone の|インターネット共有に|つながった|"
                 "ままか|（トレイの Wi-Fi）|確かめてください。"});
    }
    return std::nullopt;
}

std::string phoneDisplayName(const ModelState& state, const ReceiverPeer& peer) {
    if (peer.deviceID) {
        // An empty nickname counts as none, so the advertised name is used instead.
        const auto found = state.deviceNicknames.find(*peer.deviceID);
        if (found != state.deviceNicknames.end() && !found->second.empty()) return found->second;
    }
    return DisplayText::clean(peer.clientName, 32, "iPhone");
}

std::string deviceLabel(const ModelState& state, const std::optional<std::string>& deviceID,
                        const std::string& name) {
    if (deviceID) {
        const auto found = state.deviceNicknames.find(*deviceID);
        // A nickname equal to the name is not shown twice: "A" with the name "A" stays "A", while
        // "B" gives "B（A）".
        if (found != state.deviceNicknames.end() && !found->second.empty() && found->second != name)
            return found->second + "（" + name + "）";
    }
    return name;
}

std::string routeSentence(ConnectionRoute route) {
    // The direct route has a sentence of its own; the others are built from the route's title.
    if (route == ConnectionRoute::direct) return localized({"Wi-Fi の電波で直接つながっています"});
    return ConnectionRouteDisplay::of(route).title + " でつながっています";
}

}  // namespace duvela::panel
