/*
 * Converts the shared settings to and from JSON and answers one question about them: which other
 * text size leads to the same display mode. Decoding treats each member on its own, so one
 * unusable value leaves that member empty and the rest intact. The lookup depends on the decoded
 * map of text sizes to modes and finds nothing when that map is absent.
 */
#include "DuvelaProtocol/SessionSettingsMessage.h"

namespace duvela {

// Modes are compared as exact text. If two sizes both map to "1280x800", asking for either returns
// the other; a size whose mode no other size shares returns nothing.
std::optional<TextSizePreference> SessionSettingsMessage::sameModeTextSize(
    TextSizePreference size) const {
    if (!textSizeModes) return std::nullopt;
    // Looks a size up by its JSON name, the form the map's keys have. The pointer refers into the
    // map, so it is valid only while the map is unchanged, and null means the Mac sent no mode for
    // that size.
    auto entry = [this](TextSizePreference s) -> const std::string* {
        auto it = textSizeModes->find(std::string(json::enumName(s)));
        return it == textSizeModes->end() ? nullptr : &it->second;
    };
    const std::string* mode = entry(size);
    if (mode == nullptr) return std::nullopt;
    // Standard is tried before the list so that it wins when several sizes share the mode,
    // wherever it stands in the list.
    if (size != TextSizePreference::standard) {
        const std::string* standard = entry(TextSizePreference::standard);
        if (standard != nullptr && *standard == *mode) return TextSizePreference::standard;
    }
    // The remaining sizes are tried in list order and the first match wins. Skipping the size
    // itself is essential, as it would match its own mode.
    for (TextSizePreference other : allTextSizePreferences) {
        if (other == size) continue;
        const std::string* m = entry(other);
        if (m != nullptr && *m == *mode) return other;
    }
    return std::nullopt;
}

SessionSettingsMessage SessionSettingsMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "SessionSettingsMessage");
    SessionSettingsMessage m;
    // Every member is read leniently; a strict read here would let one value this side does not
    // know reject the whole message.
    m.textSize = r.lenient<TextSizePreference>("textSize");
    m.quality = r.lenient<StreamQuality>("quality");
    m.macSide = r.lenient<MacSide>("macSide");
    m.modeWidthPt = r.lenient<std::int64_t>("modeWidthPt");
    m.modeHeightPt = r.lenient<std::int64_t>("modeHeightPt");
    m.hiDPI = r.lenient<bool>("hiDPI");
    m.textSizeModes = r.lenient<std::map<std::string, std::string>>("textSizeModes");
    m.pointerInput = r.lenient<PointerInputState>("pointerInput");
    m.macBusy = r.lenient<bool>("macBusy");
    m.pointerPausedOnMac = r.lenient<bool>("pointerPausedOnMac");
    m.pointerNeedsRelaunch = r.lenient<bool>("pointerNeedsRelaunch");
    m.keyboardInput = r.lenient<bool>("keyboardInput");
    m.viewOnlyOnMac = r.lenient<bool>("viewOnlyOnMac");
    m.slowWiFi = r.lenient<bool>("slowWiFi");
    m.macWiFiCongested = r.lenient<bool>("macWiFiCongested");
    m.networkReduced = r.lenient<bool>("networkReduced");
    m.slowWiFiUncertain = r.lenient<bool>("slowWiFiUncertain");
    m.highRate = r.lenient<bool>("highRate");
    m.highRateOff = r.lenient<std::string>("highRateOff");
    return m;
}

json::Value SessionSettingsMessage::encodeJSON() const {
    return json::ObjectWriter()
        .put("textSize", textSize)
        .put("quality", quality)
        .put("macSide", macSide)
        .put("modeWidthPt", modeWidthPt)
        .put("modeHeightPt", modeHeightPt)
        .put("hiDPI", hiDPI)
        .put("textSizeModes", textSizeModes)
        .put("pointerInput", pointerInput)
        .put("macBusy", macBusy)
        .put("pointerPausedOnMac", pointerPausedOnMac)
        .put("pointerNeedsRelaunch", pointerNeedsRelaunch)
        .put("keyboardInput", keyboardInput)
        .put("viewOnlyOnMac", viewOnlyOnMac)
        .put("slowWiFi", slowWiFi)
        .put("macWiFiCongested", macWiFiCongested)
        .put("networkReduced", networkReduced)
        .put("slowWiFiUncertain", slowWiFiUncertain)
        .put("highRate", highRate)
        .put("highRateOff", highRateOff)
        .take();
}

}  // namespace duvela
