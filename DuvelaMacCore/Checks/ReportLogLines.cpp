/*
 * Splits raw bytes into lines and reads typed members out of parsed ones. `Splitter` keeps the
 * unfinished line between reads, so a line that straddles two buffers still reaches the handler
 * whole. The handler runs during the read and can end it by returning false. The member readers
 * answer with an empty result for a missing or wrongly typed member, so callers need no checks of
 * their own.
 */
#include "DuvelaMacCore/Checks/ReportLogLines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <vector>

namespace duvela::ReportLogLines {

namespace {

// Accumulates one line across reads; a line past the limit is remembered as too long and its
// bytes are dropped.
class Splitter {
  public:
    explicit Splitter(const LineHandler& handler) : handler_(handler) {}

    // False once the handler asked to stop.
    bool feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto end = bytes.find('\n');
            // Without a line feed `end` is `npos`, and the piece is all that remains; it waits in
            // `line_` for the next call.
            const std::string_view piece = bytes.substr(0, end);
            append(piece);
            if (end == std::string_view::npos) return true;
            bytes.remove_prefix(end + 1);
            if (!emit()) return false;
        }
        return true;
    }

    void finish() {
        // A file that ends in a line feed gets no extra empty line, while an overlong last line,
        // whose bytes are already gone, is still reported.
        if (!line_.empty() || tooLong_) emit();
    }

  private:
    void append(std::string_view piece) {
        if (tooLong_) return;
        // The extra byte is settled in `emit`: 1,048,576 bytes plus a carriage return pass, but
        // 1,048,577 bytes without one become an empty line.
        if (line_.size() + piece.size() > maxLineBytes + 1) {  // + 1 for a carriage return
            tooLong_ = true;
            line_.clear();
            line_.shrink_to_fit();
            return;
        }
        line_.append(piece);
    }

    bool emit() {
        std::string_view line = line_;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (tooLong_ || line.size() > maxLineBytes) line = {};
        const bool more = handler_(line);
        // The handler's view points into `line_`, so clearing must wait until it has returned. A
        // handler that wants to keep the text has to copy it.
        line_.clear();
        tooLong_ = false;
        return more;
    }

    // Held by reference, so the handler must outlive the splitter.
    const LineHandler& handler_;
    std::string line_;
    bool tooLong_ = false;
};

// The length of a valid UTF-8 sequence at the start of `s`, or 0.
std::size_t validSequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t length;
    // These bounds apply to the second byte only. The narrower cases below reject overlong forms
    // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read, as the sequence may be cut off by the end
    // of the line.
    if (s.size() < length) return 0;
    if (b(1) < low || b(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return length;
}

std::string replacingInvalidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    while (!s.empty()) {
        const std::size_t n = validSequence(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skips a single byte and tries again, so a truncated E2 82 becomes two replacement
            // characters and a valid character after it survives.
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

bool isValidUTF8(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = validSequence(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

}  // namespace

void forEachLine(std::string_view bytes, const LineHandler& handler) {
    Splitter splitter(handler);
    // After a stop the rest, including an unfinished last line, is not handed on.
    if (splitter.feed(bytes)) splitter.finish();
}

bool forEachFileLine(const std::filesystem::path& file, const LineHandler& handler) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    Splitter splitter(handler);
    std::vector<char> buffer(64 * 1024);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // `finish` is not called here, so a line cut off by the failure is dropped rather than
            // passed on as if complete.
            ok = false;
            break;
        }
        if (n == 0) {
            splitter.finish();
            break;
        }
        // A stop asked for by the handler leaves `ok` true: it is not a read failure.
        if (!splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    }
    ::close(fd);
    return ok;
}

bool containsAny(std::string_view line, std::initializer_list<std::string_view> needles) {
    for (std::string_view needle : needles)
        if (line.find(needle) != std::string_view::npos) return true;
    return false;
}

std::optional<nlohmann::json> parseObject(std::string_view line) {
    nlohmann::json value;
    // The parser rejects invalid UTF-8, so such a line is repaired in a copy first; a valid line
    // is parsed in place.
    if (isValidUTF8(line)) {
        value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    } else {
        const std::string clean = replacingInvalidUTF8(line);
        value = nlohmann::json::parse(clean.begin(), clean.end(), nullptr, false);
    }
    // With exceptions turned off, a syntax error comes back as a discarded value.
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::optional<double> number(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::int64_t> roundedInteger(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    // The library counts unsigned numbers as integers too, hence the second test; they need the
    // range check below.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    // 2.5 becomes 3 and -2.5 becomes -3.
    const double rounded = std::round(it->get<double>());
    // 2^63 is exact as a double; anything at or past it (or not finite) has no int64 value.
    if (!std::isfinite(rounded) || rounded >= 9223372036854775808.0 ||
        rounded < -9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

const std::string* text(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    // Points into `object`, so it is valid only while that object lives and the member is
    // unchanged.
    return it->get_ptr<const std::string*>();
}

}  // namespace duvela::ReportLogLines
