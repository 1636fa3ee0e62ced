// The core's layering, read from the includes: what the application builds on must not pull in the
// engine or a Linux backend through a side door.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace duvela {
namespace {

namespace fs = std::filesystem;

// The quoted include of a line, or empty.
std::string_view quotedInclude(std::string_view line) {
    // An empty or blank line has no first character to find and ends here. Requiring '#' as that
    // character is also what rules out commented-out includes.
    const auto hash = line.find_first_not_of(" \t");
    if (hash == std::string_view::npos || line[hash] != '#') return {};
    line.remove_prefix(hash + 1);
    // For a lone "#" the search gives npos, and removing more than the view holds is undefined
    // behaviour; the minimum turns that into removing the whole rest.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with("include")) return {};
    const auto open = line.find('"');
    // A missing opening quote is passed on as npos, so one check covers an include in angle
    // brackets and an unclosed quote.
    const auto close = open == std::string_view::npos ? open : line.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    // The result points into the caller's line and is valid only as long as that text is.
    // includesMatching copies it into a string before getline overwrites the buffer.
    return line.substr(open + 1, close - open - 1);
}

// Every include of the headers and sources below `folder` that `forbidden` holds, as
// "file: include".
std::vector<std::string> includesMatching(const fs::path& folder,
                                          const std::function<bool(std::string_view)>& forbidden) {
    std::vector<std::string> found;
    // The iterator throws when the folder does not exist, so a renamed folder fails the test
    // instead of passing with nothing searched.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            const auto include = quotedInclude(line);
            if (!include.empty() && forbidden(include))
                found.push_back(entry.path().lexically_relative(folder).string() + ": " +
                                std::string(include));
        }
    }
    return found;
}

// Looks at the last path component: "Platform/x/LinuxFoo.h" matches through its name LinuxFoo.h,
// while AsioSerialQueue.h matches under any folder or none.
bool linuxBackend(std::string_view include) {
    const auto slash = include.rfind('/');
    const auto name = slash == std::string_view::npos ? include : include.substr(slash + 1);
    return (include.starts_with("Platform/") && name.starts_with("Linux")) ||
           name == "AsioSerialQueue.h";
}

TEST(CoreLayering, NoFolderIncludesWhatItMustNot) {
    struct Rule {
        const char* folder;
        std::function<bool(std::string_view)> forbidden;
    };
    // Folders are searched recursively, so the last rule also covers Trust and Values. Values may
    // include its own headers but nothing else of the core.
    const std::vector<Rule> rules = {
        {"DuvelaMacCore/Trust",
         [](std::string_view i) { return i.starts_with("DuvelaMacCore/Engine/"); }},
        {"DuvelaMacCore/Values",
         [](std::string_view i) {
             return i.starts_with("DuvelaMacCore/") && !i.starts_with("DuvelaMacCore/Values/");
         }},
        {"DuvelaMacCore", linuxBackend},
    };
    const fs::path root = DUVELA_SOURCE_DIR;
    for (const auto& rule : rules) {
        const auto found = includesMatching(root / rule.folder, rule.forbidden);
        // An expectation rather than an assertion, so one broken rule does not hide the findings
        // of the next.
        EXPECT_TRUE(found.empty())
            << rule.folder << " includes " << ::testing::PrintToString(found);
    }
}

TEST(CoreLayering, IncludesAreReadFromTheirLines) {
    struct Case {
        std::string_view line, include;
    };
    const std::vector<Case> cases = {
        {"#include \"DuvelaMacCore/Engine/EngineFailure.h\"",
         "DuvelaMacCore/Engine/EngineFailure.h"},
        {"  #  include \"a/b.h\"  // why", "a/b.h"},
        {"#include <vector>", ""},
        {"// #include \"a/b.h\"", ""},
        {"#pragma once", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(quotedInclude(c.line), c.include) << c.line;
}

}  // namespace
}  // namespace duvela
