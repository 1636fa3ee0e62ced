/*
 * Decides which values a store may keep and builds the typed reads on top of the virtual `value`.
 * `storable` checks the key, then walks the value recursively down to its leaves. Each typed read
 * fetches its own copy through `value` and gives none when the kind does not match, without
 * converting between kinds.
 */
#include "Platform/Settings/SettingsStore.h"

#include <cmath>
#include <cstring>

namespace duvela::platform {

namespace {

// Decodes each sequence to its scalar and checks the result. E2 82 AC starts with 2, grows to 0x82
// and ends as 0x20AC, which is valid.
bool validUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t scalar = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            scalar = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            scalar = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            scalar = lead & 0x07;
        } else {
            // Stray continuation bytes land here, as do C0 and C1, which could only begin overlong
            // forms, and F5 upwards, which would pass 0x10FFFF.
            return false;
        }
        // Must come before the loop, which reads `length - 1` bytes past the lead.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        // Rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 that needs three bytes.
        // The next test also rejects surrogates, such as ED A0 80 for 0xD800.
        const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (scalar < smallest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool storableValue(const SettingValue& value, int levelsLeft) {
    // The value itself uses up one level, so with 63 levels a number inside 62 arrays passes and
    // one inside 63 does not. The limit also bounds the recursion.
    if (levelsLeft < 1) return false;
    if (const double* real = value.asReal()) return std::isfinite(*real);
    if (const std::string* text = value.asString()) return validUTF8(*text);
    if (const auto* array = value.asArray()) {
        for (const auto& element : *array)
            if (!storableValue(element, levelsLeft - 1)) return false;
        return true;
    }
    if (const auto* dictionary = value.asDictionary()) {
        for (const auto& [key, element] : *dictionary)
            if (!validUTF8(key) || !storableValue(element, levelsLeft - 1)) return false;
        return true;
    }
    // Booleans, integers and bytes have no content that could be refused.
    return true;
}

}  // namespace

bool SettingsStore::storable(std::string_view key, const SettingValue& value) {
    return !key.empty() && validUTF8(key) && storableValue(value, maxNesting);
}

std::string SettingsError::description() const {
    // The words in `detail` replace the system's text for `code`; they are not added to it.
    return path.string() + ": " + (detail.empty() ? std::string(std::strerror(code)) : detail);
}

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->asBool()) return std::nullopt;
    return *v->asBool();
}

std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->asInteger()) return std::nullopt;
    return *v->asInteger();
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->asString()) return std::nullopt;
    return *v->asString();
}

std::optional<Bytes> SettingsStore::data(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->asData()) return std::nullopt;
    return *v->asData();
}

std::optional<std::vector<std::string>> SettingsStore::strings(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    return v->asStrings();
}

}  // namespace duvela::platform
