/*
 * Holds the wording of opener errors and the text rules for web addresses and file URIs that
 * openers apply before handing anything over.
 */
#include "Platform/Opener/Opener.h"

#include <algorithm>
#include <cctype>

namespace duvela::platform {

std::string OpenerError::description() const {
    switch (kind) {
        case Kind::refused:
            return "the request is not allowed";
        case Kind::notTaken:
            return "no program took the request";
        case Kind::noAnswer:
            return "the program had not answered when the wait ended";
    }
    return "opener error";
}

bool isWebAddress(const std::string& url) {
    const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    std::string scheme;
    const auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::transform(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                   std::back_inserter(scheme), lower);
    if (scheme != "http" && scheme != "https") return false;
    const auto hostStart = colon + 3;
    const auto hostEnd = url.find_first_of("/?#", hostStart);
    if (hostEnd == hostStart || hostStart >= url.size()) return false;
    return std::none_of(url.begin(), url.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

std::string fileURI(const std::filesystem::path& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // Works byte by byte, so a space becomes %20 and a two-byte "é" in UTF-8 becomes %C3%A9.
    for (const char c : path.string()) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += digits[byte >> 4];
            uri += digits[byte & 0x0F];
        }
    }
    return uri;
}

}  // namespace duvela::platform
