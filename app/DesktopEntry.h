// The launcher entry of the per-user install: a freedesktop .desktop file naming the installed
// program, and its icon in the hicolor theme, both under the XDG data folder, so that the
// desktop's launcher lists Duvela. The removal takes both away with the rest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Duvela/Support/SupportPaths.h"

namespace duvela {

// The entry's text for `program`, its Exec line quoted as the entry format asks; none for a path
// the format cannot carry (a line break or another control character).
std::optional<std::string> desktopEntryText(const std::filesystem::path& program,
                                            const std::string& iconName);

// Writes the entry and the icon, each replaced whole; false when either could not be written.
bool writeDesktopEntry(const SupportPaths& paths, const std::filesystem::path& program);

// Writes them only where the entry does not name `program` as it should or the icon is missing:
// a start from the install corrects a missing or stale entry. False when a write failed.
bool keepDesktopEntry(const SupportPaths& paths, const std::filesystem::path& program);

}  // namespace duvela
