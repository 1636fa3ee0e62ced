// One value of the settings store: a Bool, a signed 64-bit integer, a double, a text, bytes, an
// array or a dictionary of values. Bytes and texts are distinct kinds, kept apart in the file, so
// a value stored as bytes is never read back as a text or the other way round. A plain value.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela::platform {

class SettingValue {
  public:
    using Array = std::vector<SettingValue>;
    using Dictionary = std::map<std::string, SettingValue, std::less<>>;

    SettingValue(bool value) : storage_(value) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) SettingValue(I value)
        : storage_(static_cast<std::int64_t>(value)) {}
    SettingValue(double value) : storage_(value) {}
    SettingValue(std::string text) : storage_(std::move(text)) {}
    SettingValue(const char* text) : storage_(std::string(text)) {}
    SettingValue(Bytes bytes) : storage_(std::move(bytes)) {}
    SettingValue(Array values) : storage_(std::move(values)) {}
    SettingValue(Dictionary members) : storage_(std::move(members)) {}

    // An array of texts.
    static SettingValue strings(const std::vector<std::string>& texts);

    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asReal() const { return std::get_if<double>(&storage_); }
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const Bytes* asData() const { return std::get_if<Bytes>(&storage_); }
    const Array* asArray() const { return std::get_if<Array>(&storage_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&storage_); }
    // The texts of an array whose every element is a text; none otherwise.
    std::optional<std::vector<std::string>> asStrings() const;

    bool operator==(const SettingValue& other) const;

  private:
    std::variant<bool, std::int64_t, double, std::string, Bytes, Array, Dictionary> storage_;
};

}  // namespace duvela::platform
