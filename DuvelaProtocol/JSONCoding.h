// The JSON conventions of the control channel, shared by every payload record.
//
// Records decode with `ObjectReader` and encode with `ObjectWriter`. Inside a record's decoder a
// failure is thrown as `JSONDecodingFailure`; the envelope catches it at the boundary and reports
// it as a value. The rules are those both ends agree on:
//   - integers decode only from integral JSON numbers within the width's range,
//   - Bool only from true/false, strings only from strings,
//   - byte strings only from strict standard Base64 text with padding,
//   - enumerations from their string values,
//   - an optional member that is absent or null is absent, and is never written as null,
//   - encoding fails, rather than writing null, on a non-finite floating-point number.
// A record type takes part by providing
//   static T decodeJSON(const duvela::json::Value&);   // throws JSONDecodingFailure
//   duvela::json::Value encodeJSON() const;            // throws JSONEncodingFailure
// and an enumeration with string values by specialising `duvela::json::EnumNames<E>`.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/Base64.h"

namespace duvela::json {

using Value = nlohmann::json;

struct JSONDecodingFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct JSONEncodingFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Specialise with `static constexpr std::array<std::pair<E, std::string_view>, N> names`.
template <class E>
struct EnumNames;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
    EnumNames<E>::names;
};

template <class T>
concept WireRecord = requires(const Value& v, const T& t) {
    { T::decodeJSON(v) } -> std::same_as<T>;
    { t.encodeJSON() } -> std::same_as<Value>;
};

template <WireEnum E>
constexpr std::string_view enumName(E value) {
    for (const auto& [e, name] : EnumNames<E>::names)
        if (e == value) return name;
    return {};
}

template <WireEnum E>
constexpr std::optional<E> enumFromName(std::string_view name) {
    for (const auto& [e, n] : EnumNames<E>::names)
        if (n == name) return e;
    return std::nullopt;
}

[[noreturn]] void failDecoding(std::string_view what, std::string_view key);

// Decoding and encoding of one value of type T; specialised below for every member type used.
template <class T>
struct Coding;

template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)struct Coding<T> {
    static T decode(const Value& v, std::string_view key) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                failDecoding("number out of range", key);
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const auto s = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (s < 0) failDecoding("number out of range", key);
                if (static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max())
                    failDecoding("number out of range", key);
            } else {
                if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max())
                    failDecoding("number out of range", key);
            }
            return static_cast<T>(s);
        }
        if (v.is_number_float()) {
            const double d = v.get<double>();
            if (!std::isfinite(d) || d != std::trunc(d))
                failDecoding("number is not integral", key);
            // The limits as doubles: the upper one is exclusive because max() rounds up to 2^N.
            const double lo = static_cast<double>(std::numeric_limits<T>::min());
            const double hi = static_cast<double>(std::numeric_limits<T>::max());
            if (d < lo || d >= hi + (std::numeric_limits<T>::digits < 53 ? 1.0 : 0.0))
                failDecoding("number out of range", key);
            return static_cast<T>(d);
        }
        failDecoding("expected a number", key);
    }
    static Value encode(T v) { return Value(v); }
};

template <>
struct Coding<bool> {
    static bool decode(const Value& v, std::string_view key) {
        if (!v.is_boolean()) failDecoding("expected a Bool", key);
        return v.get<bool>();
    }
    static Value encode(bool v) { return Value(v); }
};

template <>
struct Coding<double> {
    static double decode(const Value& v, std::string_view key) {
        if (!v.is_number()) failDecoding("expected a number", key);
        return v.get<double>();
    }
    static Value encode(double v) {
        if (!std::isfinite(v))
            throw JSONEncodingFailure("a non-finite number cannot be written as JSON");
        return Value(v);
    }
};

template <>
struct Coding<std::string> {
    static std::string decode(const Value& v, std::string_view key) {
        if (!v.is_string()) failDecoding("expected a string", key);
        return v.get<std::string>();
    }
    static Value encode(const std::string& v) { return Value(v); }
};

template <>
struct Coding<Bytes> {
    static Bytes decode(const Value& v, std::string_view key) {
        if (!v.is_string()) failDecoding("expected Base64 text", key);
        auto bytes = base64::decode(v.get_ref<const std::string&>());
        if (!bytes) failDecoding("invalid Base64 text", key);
        return std::move(*bytes);
    }
    static Value encode(const Bytes& v) { return Value(base64::encode(v)); }
};

template <WireEnum E>
struct Coding<E> {
    static E decode(const Value& v, std::string_view key) {
        if (!v.is_string()) failDecoding("expected a string", key);
        auto e = enumFromName<E>(v.get_ref<const std::string&>());
        if (!e) failDecoding("unknown enumeration value", key);
        return *e;
    }
    static Value encode(E v) { return Value(std::string(enumName(v))); }
};

template <WireRecord R>
struct Coding<R> {
    static R decode(const Value& v, std::string_view) { return R::decodeJSON(v); }
    static Value encode(const R& v) { return v.encodeJSON(); }
};

template <class T>
struct Coding<std::vector<T>> {
    static std::vector<T> decode(const Value& v, std::string_view key) {
        if (!v.is_array()) failDecoding("expected an array", key);
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& element : v) out.push_back(Coding<T>::decode(element, key));
        return out;
    }
    static Value encode(const std::vector<T>& v) {
        Value out = Value::array();
        for (const auto& element : v) out.push_back(Coding<T>::encode(element));
        return out;
    }
};

template <>
struct Coding<std::map<std::string, std::string>> {
    using Map = std::map<std::string, std::string>;
    static Map decode(const Value& v, std::string_view key) {
        if (!v.is_object()) failDecoding("expected an object", key);
        Map out;
        for (const auto& [k, element] : v.items())
            out.emplace(k, Coding<std::string>::decode(element, k));
        return out;
    }
    static Value encode(const Map& v) {
        Value out = Value::object();
        for (const auto& [k, element] : v) out[k] = element;
        return out;
    }
};

// Reads the members of one JSON object. Keys are case-sensitive; unknown members are ignored.
class ObjectReader {
  public:
    // Fails when `value` is not an object; `typeName` only goes into the error text.
    ObjectReader(const Value& value, std::string_view typeName);

    const Value* find(std::string_view key) const;

    // Present and decodable, else the record fails.
    template <class T>
    T required(std::string_view key) const {
        const Value* v = find(key);
        if (v == nullptr) failDecoding("no value associated with key", key);
        if (v->is_null()) failDecoding("expected a value but found null", key);
        return Coding<T>::decode(*v, key);
    }

    // Absent or null is absent; present with the wrong type fails the record.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Value* v = find(key);
        if (v == nullptr || v->is_null()) return std::nullopt;
        return Coding<T>::decode(*v, key);
    }

    // For the tolerant records: anything that does not decode is absent.
    template <class T>
    std::optional<T> lenient(std::string_view key) const {
        const Value* v = find(key);
        if (v == nullptr || v->is_null()) return std::nullopt;
        try {
            return Coding<T>::decode(*v, key);
        } catch (const JSONDecodingFailure&) {
            return std::nullopt;
        }
    }

  private:
    const Value::object_t& members_;
};

// Builds one JSON object; optional members that are absent are left out.
class ObjectWriter {
  public:
    template <class T>
    ObjectWriter& put(std::string_view key, const T& value) {
        object_[std::string(key)] = Coding<T>::encode(value);
        return *this;
    }
    template <class T>
    ObjectWriter& put(std::string_view key, const std::optional<T>& value) {
        if (value) put(key, *value);
        return *this;
    }
    Value take() { return std::move(object_); }

  private:
    Value object_ = Value::object();
};

// Compact JSON text of a value: no whitespace between tokens, keys in no defined order, UTF-8.
std::string writeCompact(const Value& value);

// The deepest nesting of arrays and objects a text may have; no message comes near it.
inline constexpr std::size_t maxNestingDepth = 32;

// Parses JSON text; nullopt with `error` filled when the text is not JSON or is nested deeper
// than `maxNestingDepth`.
std::optional<Value> parse(std::string_view text, std::string* error = nullptr);

}  // namespace duvela::json
