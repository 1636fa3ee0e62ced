/*
 * Turns loosely typed stored values into a settings struct, then lays that struct over engine
 * options. `read` falls back to a default where a key gives nothing usable, so bad input is never
 * reported to the caller. `applied` works from the struct alone and does not go back to the store.
 */
#include "app/StoredSettings.h"

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {
namespace {

using platform::SettingsStore;
using platform::SettingValue;

// A switch that is on unless the user turned it off: only a stored false turns it off.
bool onUnlessOff(const SettingsStore& store, std::string_view key) {
    return store.boolean(key).value_or(true);
}

// A switch that is off unless turned on; a number counts as on when it is not zero.
bool offUnlessOn(const SettingsStore& store, std::string_view key) {
    // Takes the raw value because several kinds count: true, 1 and 0.5 turn the switch on, while
    // 0, text or a missing key leave it off.
    const auto value = store.value(key);
    if (!value) return false;
    if (const bool* b = value->asBool()) return *b;
    if (const auto* i = value->asInteger()) return *i != 0;
    if (const double* r = value->asReal()) return *r != 0;
    return false;
}

template <class E>
std::optional<E> named(const SettingsStore& store, std::string_view key) {
    // An absent key and a name the enum lacks both come back empty, so the caller picks the
    // fallback.
    const auto text = store.string(key);
    return text ? json::enumFromName<E>(*text) : std::nullopt;
}

}  // namespace

StoredSettings StoredSettings::read(const SettingsStore& store) {
    StoredSettings s;
    s.directConnect = onUnlessOff(store, "directConnect");
    s.acceptTouchInput = onUnlessOff(store, "acceptTouchInput");
    s.acceptKeyboardInput = onUnlessOff(store, "acceptKeyboardInput");
    // Whole and fractional numbers are both accepted: a stored 45 becomes 45.0, while text keeps
    // the struct's 30.
    if (const auto value = store.value("lingerSeconds")) {
        if (const auto* i = value->asInteger()) s.lingerSeconds = static_cast<double>(*i);
        if (const double* r = value->asReal()) s.lingerSeconds = *r;
    }
    // The fallback is the field's own initial value, so the default is stated only in the struct.
    s.textSize = named<TextSizePreference>(store, "textSize").value_or(s.textSize);
    s.textSizePending = offUnlessOn(store, "textSizePending");
    s.quality = named<StreamQuality>(store, "quality").value_or(s.quality);
    if (const auto text = store.string("placement")) s.placement = phonePlacementFromRaw(*text);
    s.keepDisplayAwake = offUnlessOn(store, "keepDisplayAwake");
    s.logRemoteFrames = offUnlessOn(store, "logRemoteFrames");
    s.keyboardPostToPid = offUnlessOn(store, "keyboardPostToPid");
    return s;
}

EngineOptions StoredSettings::applied(EngineOptions options, bool hasPairedPhones) const {
    options.directConnectSetting = directConnect;
    // With the switch on but no paired phone, directConnectSetting is true and peerToPeer false.
    options.peerToPeer = directConnect && hasPairedPhones;
    options.acceptPointerInput = acceptTouchInput;
    options.acceptKeyboardInput = acceptKeyboardInput;
    options.lingerS = lingerSeconds;
    options.textSize = textSize;
    options.textSizePending = textSizePending;
    options.quality = quality;
    options.placement = placement;
    options.logRemoteFrames = logRemoteFrames;
    return options;
}

}  // namespace duvela
