#include "DuvelaProtocol/JSONCoding.h"

#include <fmt/format.h>

namespace duvela::json {

void failDecoding(std::string_view what, std::string_view key) {
    throw JSONDecodingFailure(fmt::format("{} \"{}\"", what, key));
}

ObjectReader::ObjectReader(const Value& value, std::string_view typeName) : object_(value) {
    if (!value.is_object())
        throw JSONDecodingFailure(fmt::format("expected an object for {}", typeName));
}

const Value* ObjectReader::find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

std::string writeCompact(const Value& value) {
    // Invalid UTF-8 in a string is replaced rather than thrown: the peer must still get a frame.
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::optional<Value> parse(std::string_view text, std::string* error) {
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const Value::exception& e) {
        // Not only parse_error: a number too large for a double ("9E6679") is out_of_range.
        if (error != nullptr) *error = e.what();
        return std::nullopt;
    }
}

}  // namespace duvela::json
