// The value of one run-log field and its exact JSON text.
//
// Log lines are a file format read back by the support report, so the text form is fixed here
// rather than left to a JSON library: keys in ascending order, no spaces, the shortest double that
// reads back exactly, and a small, fixed set of escapes. Values are plain and own their payloads.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace duvela {

class JSONValue {
  public:
    // Orders keys by Unicode scalar values after canonical (NFC) normalisation; canonically
    // equivalent keys are one key. ASCII keys take a plain byte comparison.
    struct KeyLess {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, KeyLess>;

    JSONValue() noexcept : storage_(nullptr) {}
    JSONValue(std::nullptr_t) noexcept : storage_(nullptr) {}
    JSONValue(bool value) noexcept : storage_(value) {}
    JSONValue(double value) noexcept : storage_(value) {}
    JSONValue(float value) noexcept : storage_(static_cast<double>(value)) {}
    JSONValue(const char* text) : storage_(std::string(text)) {}
    JSONValue(std::string text) : storage_(std::move(text)) {}
    JSONValue(std::string_view text) : storage_(std::string(text)) {}
    JSONValue(Array values) : storage_(std::move(values)) {}
    JSONValue(Object members) : storage_(std::move(members)) {}

    // Every integer width is an `int`; unsigned values past the signed range saturate.
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) JSONValue(I value)
    noexcept : storage_(clampInteger(value)) {}

    JSONValue(const std::optional<double>& value) noexcept {
        if (value) storage_ = *value;
    }
    JSONValue(const std::optional<std::string>& value) {
        if (value) storage_ = *value;
    }
    JSONValue(const std::optional<bool>& value) noexcept {
        if (value) storage_ = *value;
    }

    static JSONValue array(std::initializer_list<JSONValue> values) { return Array(values); }
    // From (key, value) pairs; a repeated key keeps the later value.
    static JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> pairs);
    static JSONValue object(const std::vector<std::pair<std::string, JSONValue>>& pairs);

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asDouble() const { return std::get_if<double>(&storage_); }
    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const Array* asArray() const { return std::get_if<Array>(&storage_); }
    const Object* asObject() const { return std::get_if<Object>(&storage_); }

    std::string jsonText() const;
    void appendJSON(std::string& out) const;
    static void appendQuoted(std::string_view text, std::string& out);

    // Texts compare by canonical equivalence; doubles by floating equality (NaN never equal).
    friend bool operator==(const JSONValue& a, const JSONValue& b);

  private:
    template <std::integral I>
    static constexpr std::int64_t clampInteger(I value) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
            constexpr auto max =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            return static_cast<std::int64_t>(value > max ? max : value);
        } else {
            return static_cast<std::int64_t>(value);
        }
    }

    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> storage_;
};

// The field map of one log line.
using LogFields = JSONValue::Object;

// Writes a finite double in its shortest round-trip form ("1.0", "0.25", "1e-05"); callers write
// null for non-finite values.
void appendShortestDouble(double value, std::string& out);

// Canonical equivalence of two UTF-8 texts (byte equality for ASCII).
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace duvela
