// Text functions both sides use on typed text: what may be typed, how long it is in UTF-16 code
// units (the unit the limits are counted in) and how it is cut into posting units without ever
// splitting a user-perceived character. Texts are UTF-8; ill-formed bytes count as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace duvela::KeyboardText {

inline constexpr std::size_t unitUTF16 = 16;

// Drops C0 and C1 controls, DEL, U+2028, U+2029 and the private function-key range U+F700-F747.
std::string clean(std::string_view text);

std::size_t utf16Count(std::string_view text);

// Whole characters packed into units of at most `limit` code units; a single longer character
// forms a unit of its own.
std::vector<std::u16string> units(std::string_view text, std::size_t limit);

// The longest leading part of whole characters within `limit` code units.
std::string prefix(std::string_view text, std::size_t limit);

// True when the text is not empty and its first character alone is longer than `limit`.
bool firstCharacterExceeds(std::string_view text, std::size_t limit);

}  // namespace duvela::KeyboardText
