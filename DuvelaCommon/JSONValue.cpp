/*
 * Compares JSON values and writes them as compact text in one fixed form. Writing visits the
 * stored alternative and recurses through arrays and objects, appending to one shared string. Key
 * order, key lookup and text equality all rest on the same NFC normalisation, with a shortcut for
 * ASCII, which normalisation leaves unchanged. Number formatting takes the digits from the
 * standard library and lays them out itself.
 */
#include "DuvelaCommon/JSONValue.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace duvela {

namespace {

bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // If the normaliser is unavailable the text is used as it stands, so comparison falls back to
    // plain bytes.
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t validSequenceLength(std::string_view s) {
    // Needs a non-empty view; the caller passes the rest of a text from an index still inside it.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t length;
    char32_t min;
    char32_t scalar;
    if (b0 < 0x80) return 1;
    if ((b0 & 0xE0) == 0xC0) {
        // `min` is the smallest scalar that needs this many bytes; it serves to reject overlong
        // forms below.
        length = 2, min = 0x80, scalar = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, min = 0x800, scalar = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, scalar = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and the loop below must not read past
    // it.
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        scalar = (scalar << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past the Unicode range, and
    // surrogates (ED A0 80 decodes to D800).
    if (scalar < min || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

bool JSONValue::KeyLess::operator()(std::string_view a, std::string_view b) const {
    // Both sides must be ASCII for the shortcut; a mixed pair still goes through normalisation.
    if (isASCII(a) && isASCII(b)) return a < b;
    // UTF-8 byte order is Unicode scalar order.
    return nfc(a) < nfc(b);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Different ASCII texts cannot be canonically equivalent, so there is no need to normalise.
    if (isASCII(a) && isASCII(b)) return false;
    return nfc(a) == nfc(b);
}

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> pairs) {
    Object members;
    // When a later key is canonically equivalent to an earlier one, the value is replaced but the
    // first spelling of the key stays.
    for (const auto& [key, value] : pairs) members.insert_or_assign(key, value);
    return members;
}

JSONValue JSONValue::object(const std::vector<std::pair<std::string, JSONValue>>& pairs) {
    Object members;
    for (const auto& [key, value] : pairs) members.insert_or_assign(key, value);
    return members;
}

std::string JSONValue::jsonText() const {
    std::string out;
    appendJSON(out);
    return out;
}

// Splits the shortest scientific form into digits and exponent, then places the point itself.
// 1234.5 arrives as "1.2345e+03", giving digits "12345" and exponent 3, so four digits go before
// the point. Negative zero keeps its sign and comes out as "-0.0". Text is appended to `out`,
// whose earlier content stays.
void appendShortestDouble(double value, std::string& out) {
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    // `from_chars` does not accept a leading plus sign, so it is stepped over; a minus sign is
    // left for it to read.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                    exponent);

    if (negative) out.push_back('-');
    // Exponents from -4 to 15 are written positionally: 1e15 becomes "1000000000000000.0", while
    // 1e16 becomes "1e+16".
    if (exponent < -4 || exponent >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // The exponent has at least two digits, as in "1e-05".
        if (magnitude < 10) out.push_back('0');
        out.append(std::to_string(magnitude));
    } else if (exponent < 0) {
        out.append("0.");
        // 0.00025 has digits "25" and exponent -4, so three zeros follow the point.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
    } else {
        const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
        // Too few digits to fill the integer part: 100 has the single digit "1" and exponent 2, so
        // two zeros are added. The ".0" keeps a whole double distinct from an integer in the text.
        if (digits.size() <= integerDigits) {
            out.append(digits);
            out.append(integerDigits - digits.size(), '0');
            out.append(".0");
        } else {
            out.append(digits, 0, integerDigits);
            out.push_back('.');
            out.append(digits, integerDigits);
        }
    }
}

void JSONValue::appendQuoted(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else if (c < 0x80) {
                    out.push_back(static_cast<char>(c));
                } else if (auto length = validSequenceLength(text.substr(i)); length != 0) {
                    out.append(text.substr(i, length));
                    // The whole sequence has been copied, so `continue` skips the single-byte step
                    // after the switch.
                    i += length;
                    continue;
                } else {
                    // A line must stay valid UTF-8 for every reader; a stray byte becomes U+FFFD.
                    out.append("\xEF\xBF\xBD");
                }
        }
        // An invalid byte advances by one only, so the bytes after it are examined afresh: E3 81
        // followed by "a" gives two replacement characters and then "a".
        ++i;
    }
    out.push_back('"');
}

void JSONValue::appendJSON(std::string& out) const {
    struct Writer {
        std::string& out;
        void operator()(std::nullptr_t) const { out.append("null"); }
        void operator()(bool value) const { out.append(value ? "true" : "false"); }
        void operator()(std::int64_t value) const {
            // The longest value, the minimum of the type, takes 20 characters.
            char buffer[24];
            auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
            out.append(buffer, end);
        }
        void operator()(double value) const {
            // JSON has no notation for infinities or NaN.
            if (!std::isfinite(value)) {
                out.append("null");
                return;
            }
            appendShortestDouble(value, out);
        }
        void operator()(const std::string& value) const { appendQuoted(value, out); }
        void operator()(const Array& values) const {
            out.push_back('[');
            bool first = true;
            for (const auto& value : values) {
                if (!first) out.push_back(',');
                first = false;
                value.appendJSON(out);
            }
            out.push_back(']');
        }
        void operator()(const Object& members) const {
            out.push_back('{');
            bool first = true;
            // The map iterates in `KeyLess` order, which is what puts the keys in ascending order.
            for (const auto& [key, value] : members) {
                if (!first) out.push_back(',');
                first = false;
                appendQuoted(key, out);
                out.push_back(':');
                value.appendJSON(out);
            }
            out.push_back('}');
        }
    };
    std::visit(Writer{out}, storage_);
}

bool operator==(const JSONValue& a, const JSONValue& b) {
    // Values of different kinds are unequal even when the numbers agree: integer 1 is not equal to
    // double 1.0.
    if (a.storage_.index() != b.storage_.index()) return false;
    return std::visit(
        [&](const auto& left) -> bool {
            using T = std::decay_t<decltype(left)>;
            // Cannot throw, because the indexes were found equal above.
            const auto& right = std::get<T>(b.storage_);
            if constexpr (std::is_same_v<T, std::string>) {
                return canonicallyEqual(left, right);
            } else if constexpr (std::is_same_v<T, JSONValue::Object>) {
                // With equal sizes, finding each left key on the right proves that the key sets
                // match.
                if (left.size() != right.size()) return false;
                for (const auto& [key, value] : left) {
                    // The lookup uses `KeyLess`, so a key in another canonically equivalent
                    // spelling is still found.
                    auto found = right.find(key);
                    if (found == right.end() || !(found->second == value)) return false;
                }
                return true;
            } else {
                // Arrays come here as well and compare element by element through this same
                // operator.
                return left == right;
            }
        },
        a.storage_);
}

}  // namespace duvela
