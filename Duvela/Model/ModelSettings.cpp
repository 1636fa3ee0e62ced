/*
 * Reads and writes the program's stored settings through a shared settings store, turning absent,
 * malformed or out-of-range values into defaults or empty results. Readers query the store on each
 * call and keep no copy. The setters all pass through `write`, where a demo run stops before the
 * store is touched, while reads in a demo still reach it. The enum settings are stored as text,
 * and the `name` functions supply that text to the readers.
 */
#include "Duvela/Model/ModelSettings.h"

#include <array>
#include <cerrno>
#include <cmath>

namespace duvela {

namespace {

using K = ModelSettings::Kind;

// The size is part of the type: an entry too many fails to compile, while one too few leaves an
// empty key at the end. The readers and writers below do not consult this table, so a kind given
// here is not enforced by them.
constexpr std::array<ModelSettings::Key, 30> keyTable{{
    {"acceptOnLaunch", K::boolean},
    {"directConnect", K::boolean},
    {"lingerSeconds", K::real},
    {"keepDisplayAwake", K::boolean},
    {"smoothMotion", K::boolean},
    {"acceptTouchInput", K::boolean},
    {"acceptKeyboardInput", K::boolean},
    {"textSize", K::string},
    {"textSizePending", K::boolean},
    {"quality", K::string},
    {"placement", K::string},
    {"logRemoteFrames", K::boolean},
    {"keyboardPostToPid", K::boolean},
    {"didShowWelcome", K::boolean},
    {"welcomeSeenWithPermission", K::boolean},
    {"welcomeFinishedWithPermission", K::boolean},
    {"hasPairedOnce", K::boolean},
    {"loginSuggestionDismissed", K::boolean},
    {"requestedScreenCapture", K::boolean},
    {"requestedPointerAccess", K::boolean},
    {"pointerEverDenied", K::boolean},
    {"touchWantedSeen", K::boolean},
    {"pointerNoticeDismissedDevices", K::strings},
    {"newDeviceNotice", K::data},
    {"crashSeenAt", K::real},
    {"lastLaunchedBuild", K::integer},
    {"updatedToVersion", K::string},
    {"acceptAfterRelaunchAt", K::date},
    {"movedToApplicationsAt", K::date},
    {"switchToApplicationsAt", K::date},
}};

constexpr double maximumDateSeconds = 7'258'118'400.0;  // 2200-01-01

// A stored number of either kind, finite.
std::optional<double> number(const std::optional<platform::SettingValue>& value) {
    // Integers count too, so a stored 60 reads as 60.0. NaN has to be stopped here: it compares
    // false with every bound, so it would pass the range checks of `lingerSeconds` and `date`.
    if (!value) return std::nullopt;
    if (const double* d = value->asReal()) {
        if (std::isfinite(*d)) return *d;
        return std::nullopt;
    }
    if (const std::int64_t* i = value->asInteger()) return static_cast<double>(*i);
    return std::nullopt;
}

}  // namespace

std::span<const ModelSettings::Key> ModelSettings::keys() {
    return keyTable;
}

ModelSettings::ModelSettings(std::shared_ptr<platform::SettingsStore> store, bool demo)
    : store_(std::move(store)), demo_(demo) {}

bool ModelSettings::boolRead(std::string_view key) const {
    return store_ ? store_->boolean(key).value_or(false) : false;
}

// Differs from `boolRead` only in its default: when the store gives no boolean, this one answers
// true.
bool ModelSettings::objectRead(std::string_view key) const {
    return store_ ? store_->boolean(key).value_or(true) : true;
}

double ModelSettings::lingerSeconds() const {
    if (!store_) return defaultLingerSeconds;
    const auto seconds = number(store_->value("lingerSeconds"));
    // Zero and the maximum itself are accepted. A value outside the range is not clamped: -5 gives
    // the default, not 0.
    if (!seconds || *seconds < 0 || *seconds > maximumLingerSeconds) return defaultLingerSeconds;
    return *seconds;
}

TextSizePreference ModelSettings::textSize() const {
    const auto text = string("textSize");
    // Matching uses the same `name` that spells the sizes. A size missing from this list would
    // read back as standard, and the compiler would not report it.
    for (auto size : {TextSizePreference::large, TextSizePreference::standard,
                      TextSizePreference::spacious, TextSizePreference::native})
        if (text == name(size)) return size;
    return TextSizePreference::standard;
}

StreamQuality ModelSettings::quality() const {
    const auto text = string("quality");
    for (auto quality : {StreamQuality::saver, StreamQuality::standard, StreamQuality::high})
        if (text == name(quality)) return quality;
    return StreamQuality::standard;
}

std::optional<PhonePlacement> ModelSettings::placement() const {
    const auto text = string("placement");
    if (text == "left") return PhonePlacement::left;
    if (text == "right") return PhonePlacement::right;
    return std::nullopt;
}

std::optional<std::string> ModelSettings::string(std::string_view key) const {
    return store_ ? store_->string(key) : std::nullopt;
}

std::optional<ModelSettings::Date> ModelSettings::date(std::string_view key) const {
    if (!store_) return std::nullopt;
    const auto seconds = number(store_->value(key));
    // The clock counts nanoseconds in 64 bits (about ±292 years around 1970): a date beyond
    // that cannot be converted, and no stored date of this program lies outside a century of
    // now, so anything past 2200 or before 1740 reads as absent. The age of a date read here
    // (`now - date`) then cannot overflow either.
    if (!seconds || std::abs(*seconds) > maximumDateSeconds) return std::nullopt;
    // Fractions survive down to the clock's tick: 1.5 becomes one and a half seconds after the
    // start of 1970.
    return Date(
        std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(*seconds)));
}

std::optional<std::int64_t> ModelSettings::integer(std::string_view key) const {
    return store_ ? store_->integer(key) : std::nullopt;
}

// An absent list and a stored empty one look the same to the caller.
std::vector<std::string> ModelSettings::strings(std::string_view key) const {
    if (!store_) return {};
    return store_->strings(key).value_or(std::vector<std::string>{});
}

std::optional<Bytes> ModelSettings::data(std::string_view key) const {
    return store_ ? store_->data(key) : std::nullopt;
}

std::expected<void, platform::SettingsError> ModelSettings::write(std::string_view key,
                                                                  platform::SettingValue value) {
    // Tested before the store, so a demo reports success even when it has no store.
    if (demo_) return {};
    if (!store_) return std::unexpected(platform::SettingsError{ENOENT, {}, "no settings"});
    return store_->set(key, std::move(value));
}

// A failed write is dropped here, as in the other setters except `setData`, which returns the
// result to its caller.
void ModelSettings::setBool(std::string_view key, bool value) {
    (void)write(key, value);
}
void ModelSettings::setReal(std::string_view key, double value) {
    (void)write(key, value);
}
void ModelSettings::setInteger(std::string_view key, std::int64_t value) {
    (void)write(key, value);
}
void ModelSettings::setString(std::string_view key, std::string value) {
    (void)write(key, std::move(value));
}
void ModelSettings::setStrings(std::string_view key, const std::vector<std::string>& values) {
    (void)write(key, platform::SettingValue::strings(values));
}
std::expected<void, platform::SettingsError> ModelSettings::setData(std::string_view key,
                                                                    Bytes value) {
    return write(key, std::move(value));
}
void ModelSettings::setDate(std::string_view key, Date value) {
    (void)write(key, std::chrono::duration<double>(value.time_since_epoch()).count());
}

// A failed removal is not reported, and the old value may then still be read.
void ModelSettings::remove(std::string_view key) {
    if (demo_ || !store_) return;
    (void)store_->remove(key);
}

// These texts are the stored form: changing one makes choices saved earlier read as standard.
std::string_view ModelSettings::name(TextSizePreference size) {
    switch (size) {
        case TextSizePreference::large:
            return "large";
        case TextSizePreference::standard:
            return "standard";
        case TextSizePreference::spacious:
            return "spacious";
        case TextSizePreference::native:
            return "native";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new enumerator has no case.
    return "standard";
}

std::string_view ModelSettings::name(StreamQuality quality) {
    switch (quality) {
        case StreamQuality::saver:
            return "saver";
        case StreamQuality::standard:
            return "standard";
        case StreamQuality::high:
            return "high";
    }
    return "standard";
}

}  // namespace duvela
