// HOME and the XDG folders pointed into a fresh folder for a test's length, for the flows that
// write where the desktop keeps a user's files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace duvela::testing {

// The environment belongs to the whole process: create this before threads that read it, and
// destroy nested ones in reverse order.
class ThrowawayHome {
  public:
    // The XDG folders are only named, not created, so listing() starts out empty.
    ThrowawayHome() {
        set("HOME", home());
        set("XDG_CONFIG_HOME", home() / "config");
        set("XDG_STATE_HOME", home() / "state");
        set("XDG_CACHE_HOME", home() / "cache");
        set("XDG_DATA_HOME", home() / "data");
    }
    ~ThrowawayHome() {
        // Newest first, so a name set twice would end with its oldest value; one that was unset is
        // removed, not left empty.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    const std::filesystem::path& home() const { return root_.path(); }

    // Paths relative to home(), folders included, in no particular order.
    std::vector<std::filesystem::path> listing() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home()))
            found.push_back(std::filesystem::relative(entry.path(), home()));
        return found;
    }

  private:
    void set(const std::string& name, const std::filesystem::path& value) {
        const char* old = std::getenv(name.c_str());
        // Copied before setenv, which may invalidate the pointer from getenv.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Removed only after the destructor body has restored the variables.
    testing::TemporaryDirectory root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace duvela::testing
