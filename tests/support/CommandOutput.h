// Runs a program of the test machine (found on PATH) with an argument vector and returns its
// standard output, for tests that look at files with the system's own tools (unzip, zipinfo).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace duvela::testing {

// Standard output when the program ran and exited with 0; nothing otherwise.
std::optional<std::string> commandOutput(const std::vector<std::string>& argv);

// The entry names of a zip archive, as `unzip -Z1` lists them.
std::vector<std::string> zipEntryNames(const std::string& archive);

}  // namespace duvela::testing
