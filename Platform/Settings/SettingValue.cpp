/*
 * Turns a list of texts into an array value and back, and compares two values.
 */
#include "Platform/Settings/SettingValue.h"

namespace duvela::platform {

SettingValue SettingValue::strings(const std::vector<std::string>& texts) {
    Array values;
    values.reserve(texts.size());
    for (const auto& text : texts) values.emplace_back(text);
    return SettingValue(std::move(values));
}

std::optional<std::vector<std::string>> SettingValue::asStrings() const {
    const Array* array = asArray();
    if (array == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const auto& element : *array) {
        const std::string* text = element.asString();
        // One element of another kind fails the whole read instead of being skipped; an empty
        // array gives an empty list, not none.
        if (text == nullptr) return std::nullopt;
        texts.push_back(*text);
    }
    return texts;
}

bool SettingValue::operator==(const SettingValue& other) const {
    // Variants holding different kinds are unequal, so the integer 1 differs from the real 1.0.
    return storage_ == other.storage_;
}

}  // namespace duvela::platform
