// Saving a copy of a built support report where the user chose. The copy is written to a hidden
// sibling of the destination, flushed to disk and renamed over the destination in one step, so the
// destination holds either its old content or the whole new report, never part of one; a failed
// copy removes the sibling. The copy is private to the user (0600): it holds run logs. An error
// names the report or the destination, never the sibling.
#pragma once

#include <expected>
#include <filesystem>

#include "DuvelaCommon/SupportReport.h"

namespace duvela::ReportCopy {

std::expected<void, SupportReport::FileError> copy(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination);

// The hidden sibling a copy is written to: "." + a fresh UUID + "-" + the destination's name.
std::filesystem::path hiddenSibling(const std::filesystem::path& destination);

}  // namespace duvela::ReportCopy
