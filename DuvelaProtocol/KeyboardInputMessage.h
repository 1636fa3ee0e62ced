// What the phone's keyboard typed (control message "keyboard"): a text or one special key, with
// the phone's number for the message and an optional time stamp. Decoding is tolerant member by
// member: a member that does not decode is absent, and the Mac then answers "ignored".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "DuvelaProtocol/InputFreshness.h"
#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct KeyboardInputMessage {
    // `returnKey` travels as "return".
    enum class Key { returnKey, delete_, forwardDelete, tab, escape, left, right, up, down };

    static constexpr std::size_t maxTextUTF16 = 256;

    std::optional<std::string> text;
    std::optional<Key> key;
    std::optional<std::uint32_t> id;
    std::optional<double> sentAtMacMs;
    std::optional<double> clockErrorMs;

    static KeyboardInputMessage typing(std::string text) {
        KeyboardInputMessage m;
        m.text = std::move(text);
        return m;
    }
    static KeyboardInputMessage pressing(Key key) {
        KeyboardInputMessage m;
        m.key = key;
        return m;
    }

    void applyStamp(const std::optional<InputStamp>& stamp);

    static KeyboardInputMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const KeyboardInputMessage&) const = default;
};

inline constexpr std::array<KeyboardInputMessage::Key, 9> allKeyboardKeys = {
    KeyboardInputMessage::Key::returnKey,     KeyboardInputMessage::Key::delete_,
    KeyboardInputMessage::Key::forwardDelete, KeyboardInputMessage::Key::tab,
    KeyboardInputMessage::Key::escape,        KeyboardInputMessage::Key::left,
    KeyboardInputMessage::Key::right,         KeyboardInputMessage::Key::up,
    KeyboardInputMessage::Key::down};

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::KeyboardInputMessage::Key> {
    using E = duvela::KeyboardInputMessage::Key;
    static constexpr std::array<std::pair<E, std::string_view>, 9> names = {{
        {E::returnKey, "return"},
        {E::delete_, "delete"},
        {E::forwardDelete, "forwardDelete"},
        {E::tab, "tab"},
        {E::escape, "escape"},
        {E::left, "left"},
        {E::right, "right"},
        {E::up, "up"},
        {E::down, "down"},
    }};
};
