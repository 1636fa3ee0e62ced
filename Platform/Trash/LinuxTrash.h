// The freedesktop trash of the user's home: `<data>/Trash/files/<name>` holds the item and
// `<data>/Trash/info/<name>.trashinfo` its original path (percent-encoded) and deletion time.
// The info file is made first, exclusively, so that two programs trashing at once never pick the
// same name; the item then moves with a rename that replaces nothing. Items on another file system
// are refused rather than copied (a copy that fails half-way loses data, and a per-volume trash is
// not kept).
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Trash/Trash.h"

namespace duvela::platform {

class LinuxTrash final : public Trash {
  public:
    // `dataHome`: the user's data folder, none when there is none. `now` gives the deletion time.
    explicit LinuxTrash(
        std::optional<std::filesystem::path> dataHome,
        std::function<std::time_t()> now = [] { return std::time(nullptr); });

    // $XDG_DATA_HOME when absolute, else $HOME/.local/share.
    static std::optional<std::filesystem::path> dataHomeFromEnvironment();

    std::expected<std::filesystem::path, TrashError> moveToTrash(
        const std::filesystem::path& item) override;
    std::expected<std::filesystem::path, TrashError> moveToTrashAs(
        const std::filesystem::path& item, const std::filesystem::path& place) override;

    // The info file's text for an item at `path` (absolute) deleted at `when` (local time).
    static std::string infoText(const std::filesystem::path& path, std::time_t when);

  private:
    std::expected<std::filesystem::path, TrashError> move(
        const std::filesystem::path& item, const std::optional<std::filesystem::path>& place);

    std::optional<std::filesystem::path> trash_;
    std::function<std::time_t()> now_;
};

}  // namespace duvela::platform
