#include "DuvelaProtocol/JSONCoding.h"

#include <array>

#include <fmt/format.h>

namespace duvela::json {

void failDecoding(std::string_view what, std::string_view key) {
    throw JSONDecodingFailure(fmt::format("{} \"{}\"", what, key));
}

namespace {

const Value::object_t& membersOf(const Value& value, std::string_view typeName) {
    if (!value.is_object())
        throw JSONDecodingFailure(fmt::format("expected an object for {}", typeName));
    return value.get_ref<const Value::object_t&>();
}

}  // namespace

ObjectReader::ObjectReader(const Value& value, std::string_view typeName)
    : members_(membersOf(value, typeName)) {}

const Value* ObjectReader::find(std::string_view key) const {
    // Straight on the map: the library's own lookup wraps every step in checked iterators.
    const auto it = members_.find(key);
    return it == members_.end() ? nullptr : &it->second;
}

std::string writeCompact(const Value& value) {
    // Invalid UTF-8 in a string is replaced rather than thrown: the peer must still get a frame.
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

namespace {

// Builds the value as the library's own parser does, but gives up on a text nested deeper than
// `maxNestingDepth`: a peer's frame of nothing but "[" would otherwise make one value per byte.
class BoundedBuilder {
  public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    explicit BoundedBuilder(Value& root) : root_(root) {}

    bool null() { return place(nullptr) != nullptr; }
    bool boolean(bool value) { return place(value) != nullptr; }
    bool number_integer(number_integer_t value) { return place(value) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return place(value) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return place(value) != nullptr; }
    bool string(string_t& value) { return place(value) != nullptr; }
    bool binary(binary_t& value) { return place(Value::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t) { return open(Value::value_t::object); }
    bool start_array(std::size_t) { return open(Value::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& key) {
        // A repeated key keeps its last value, as with the library's parser.
        member_ = &open_[depth_ - 1]->get_ref<Value::object_t&>()[key];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const Value::exception& error) {
        error_ = error.what();
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    template <class V>
    Value* place(V&& value) {
        if (depth_ == 0) {
            root_ = Value(std::forward<V>(value));
            return &root_;
        }
        Value& parent = *open_[depth_ - 1];
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Value::array_t&>();
            elements.emplace_back(std::forward<V>(value));
            return &elements.back();
        }
        *member_ = Value(std::forward<V>(value));
        return member_;
    }

    bool open(Value::value_t type) {
        if (depth_ == maxNestingDepth) {
            error_ = fmt::format("JSON nested deeper than {} levels", maxNestingDepth);
            return false;
        }
        Value* opened = place(type);
        open_[depth_++] = opened;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    Value& root_;
    std::array<Value*, maxNestingDepth> open_{};
    std::size_t depth_ = 0;
    Value* member_ = nullptr;
    std::string error_;
};

}  // namespace

std::optional<Value> parse(std::string_view text, std::string* error) {
    Value root;
    BoundedBuilder builder(root);
    try {
        if (Value::sax_parse(text.begin(), text.end(), &builder)) return root;
        if (error != nullptr) *error = builder.error();
    } catch (const Value::exception& e) {
        if (error != nullptr) *error = e.what();
    }
    return std::nullopt;
}

}  // namespace duvela::json
