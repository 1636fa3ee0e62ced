#include "DuvelaProtocol/MacProblemMarkMessage.h"

namespace duvela {

bool MacProblemMarkMessage::isValidCode(std::string_view text) {
    if (text.size() != codeLength) return false;
    for (char c : text)
        if (alphabet.find(c) == std::string_view::npos) return false;
    return true;
}

MacProblemMarkMessage MacProblemMarkMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader reader(value, "MacProblemMarkMessage");
    // The code's form is checked by isValidCode where it matters, not while decoding.
    return {.code = reader.required<std::string>("code")};
}

json::Value MacProblemMarkMessage::encodeJSON() const {
    return json::ObjectWriter().put("code", code).take();
}

}  // namespace duvela
