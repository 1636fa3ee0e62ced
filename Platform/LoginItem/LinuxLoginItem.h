// The login item as an XDG autostart entry, `<config>/autostart/<application id>.desktop`: on when
// the entry is there and not hidden. The entry is written whole under a temporary name and renamed
// into place, so a session that starts meanwhile reads the old entry or the new one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/LoginItem/LoginItem.h"

namespace duvela::platform {

class LinuxLoginItem final : public LoginItem {
  public:
    // `configHome`: the user's configuration folder, none when there is none. `executable` is
    // the program that starts at login, `name` the name the session shows for it.
    LinuxLoginItem(std::optional<std::filesystem::path> configHome, std::string appId,
                   std::filesystem::path executable, std::string name);

    // $XDG_CONFIG_HOME when absolute, else $HOME/.config.
    static std::optional<std::filesystem::path> configHomeFromEnvironment();

    LoginItemStatus status() override;
    std::expected<void, LoginItemError> enable() override;
    std::expected<void, LoginItemError> disable() override;

    // The entry's Exec value that starts `executable` with no arguments; none for a path that an
    // entry cannot hold (not UTF-8, control characters).
    static std::optional<std::string> execValue(const std::filesystem::path& executable);

  private:
    std::optional<std::filesystem::path> entry_;
    std::filesystem::path executable_;
    std::string name_;
};

}  // namespace duvela::platform
