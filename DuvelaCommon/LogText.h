// Text rules for the run log: peer texts are clipped to a limit, and the command line is logged
// with pairing links masked (they carry a long-lived key) and the home folder shortened.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duvela::LogText {

// Keeps at most `limit` user-perceived characters (and 4 × limit scalars), marking a cut with "…".
// A text of at most `limit` UTF-8 bytes is answered without counting anything.
std::string clip(std::string_view text, std::size_t limit);
std::optional<std::string> clip(const std::optional<std::string>& text, std::size_t limit);
inline std::string clip(const std::string& text, std::size_t limit) {
    return clip(std::string_view(text), limit);
}
inline std::string clip(const char* text, std::size_t limit) {
    return clip(std::string_view(text), limit);
}

// One output per argument: "--pair-url <x>" and "--pair-url=<x>" hide <x> (also when <x> is itself
// "--pair-url", whose own next argument is then hidden too), an argument holding the
// pairing link scheme becomes "<省略>", and a leading home folder becomes "~".
std::vector<std::string> arguments(const std::vector<std::string>& argv, std::string_view home);

}  // namespace duvela::LogText
