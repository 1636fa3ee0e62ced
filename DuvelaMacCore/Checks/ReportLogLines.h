// Reading run-log files back for the support report's digests. The files come from disk, where
// anything can be: lines of any length, bytes that are not UTF-8, text that is not JSON. Lines are
// split at line feeds (a carriage return before one is dropped); a line longer than
// `maxLineBytes` is handed on as an empty line, so memory stays bounded by one line. Only lines
// that pass a plain substring test are parsed, and a line is parsed only into an object.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace duvela::ReportLogLines {

inline constexpr std::size_t maxLineBytes = 1 << 20;

// Returns false to stop reading.
using LineHandler = std::function<bool(std::string_view line)>;

// Every line of `bytes`, in order; a last line without a line feed counts too.
void forEachLine(std::string_view bytes, const LineHandler& handler);
// Every line of the file. False when the file could not be opened or a read failed; the lines
// before the failure have been handed on.
bool forEachFileLine(const std::filesystem::path& file, const LineHandler& handler);

bool containsAny(std::string_view line, std::initializer_list<std::string_view> needles);

// The line as a JSON object, or nothing when it is not one. Bytes that are not UTF-8 read as
// U+FFFD, as a text reader would decode them.
std::optional<nlohmann::json> parseObject(std::string_view line);

// A JSON number as a double; nothing for any other value.
std::optional<double> number(const nlohmann::json& object, std::string_view key);
// A JSON number rounded to the nearest integer, halves away from zero; nothing for any other
// value, and for a number that is not finite or does not fit a signed 64-bit integer.
std::optional<std::int64_t> roundedInteger(const nlohmann::json& object, std::string_view key);
// A JSON text member; nothing for any other value.
const std::string* text(const nlohmann::json& object, std::string_view key);

}  // namespace duvela::ReportLogLines
