/*
 * Searches text for secrets in the encodings they may be written in. Each secret is expanded into
 * hex, Base64 and escaped forms, and fragments of each form are looked up, so a truncated secret
 * is found too. Archives are first flattened into one searchable string.
 */
#include "tests/support/SecretScan.h"

#include <fstream>
#include <iterator>

#include "DuvelaProtocol/Base64.h"
#include "tests/support/CommandOutput.h"

namespace duvela::testing {

namespace {

std::string hex(std::span<const std::uint8_t> bytes, const char* digits) {
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

std::string replaced(std::string text, char from, const std::string& to) {
    std::string out;
    for (char c : text) {
        if (c == from)
            out += to;
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

std::vector<std::string> secretForms(std::span<const std::uint8_t> secret) {
    const std::string standard = base64::encode(secret);
    std::string unpadded = standard;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    std::string urlSafe = unpadded;
    for (char& c : urlSafe) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    // The percent replacements can be chained in this order because "%2B" and "%2F" contain none
    // of the characters replaced after them.
    return {
        hex(secret, "0123456789abcdef"),
        hex(secret, "0123456789ABCDEF"),
        standard,
        urlSafe,
        replaced(replaced(replaced(standard, '+', "%2B"), '/', "%2F"), '=', "%3D"),
        // A JSON text may escape the slash.
        replaced(standard, '/', "\\/"),
    };
}

// Slides a window of `piece` characters over each form and reports the whole form at the first
// hit, at most once per form. A 44-character form with a piece of 16 is tried at offsets 0 to 28;
// a form shorter than the piece must appear whole. An empty secret or a zero piece matches any
// text.
std::vector<std::string> findSecrets(std::string_view text,
                                     const std::vector<SecretSample>& secrets, std::size_t piece) {
    std::vector<std::string> found;
    for (const auto& secret : secrets) {
        for (const auto& form : secretForms(secret.bytes)) {
            const std::size_t length = std::min(piece, form.size());
            for (std::size_t at = 0; at + length <= form.size(); ++at) {
                if (text.find(std::string_view(form).substr(at, length)) !=
                    std::string_view::npos) {
                    found.push_back(secret.label + " as " + form);
                    break;
                }
            }
        }
    }
    return found;
}

// Starts with the raw archive bytes, then adds each entry's name and unpacked content, since
// compression would hide a secret from a plain search.
std::string zipText(const std::string& archive) {
    std::ifstream in(archive, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    for (const auto& name : zipEntryNames(archive)) {
        text += "\n" + name + "\n";
        if (name.ends_with("/")) continue;
        if (auto content = commandOutput({"unzip", "-p", archive, name})) text += *content;
    }
    return text;
}

}  // namespace duvela::testing
