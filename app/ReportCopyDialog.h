// The dialog that asks where a copy of the support report goes: a file dialog proposing the
// report's own name, for zip archives, with the line that says the copy outlasts a relaunch. It
// does not block: the answer comes back through `chosen`, only when the person chose a place.
#pragma once

#include <filesystem>
#include <functional>

class QFileDialog;

namespace duvela {

inline constexpr const char* reportCopyDialogName = "reportCopyDialog";

// Shows the dialog and returns it (it deletes itself once closed).
QFileDialog* askForReportCopy(const std::filesystem::path& zip,
                              std::function<void(const std::filesystem::path&)> chosen);

}  // namespace duvela
