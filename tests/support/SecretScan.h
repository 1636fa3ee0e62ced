// Looking for secrets where none may be: the text forms a key, token, link secret or proof takes
// in logs and reports (hex in either case, standard and URL-safe Base64 with and without padding,
// Base64 as a URL query carries it), and any long piece of one of them, so that a partial leak
// is found too. For tests that check what leaves the machine, such as a support report.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela::testing {

struct SecretSample {
    std::string label;
    Bytes bytes;
};

std::vector<std::string> secretForms(std::span<const std::uint8_t> secret);

// "<label> as <form>" for every secret of which a form, or a piece of at least `piece` characters
// of one, occurs in `text`; empty when none does.
std::vector<std::string> findSecrets(std::string_view text,
                                     const std::vector<SecretSample>& secrets,
                                     std::size_t piece = 16);

// Everything a zip archive carries as text: its raw bytes, its entry names and the content of
// every entry (read with unzip).
std::string zipText(const std::string& archive);

}  // namespace duvela::testing
