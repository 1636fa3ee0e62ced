// The desktop's animation switch, "enable-animations" of the GSettings schema
// org.gnome.desktop.interface: the one GNOME's accessibility settings turn off for reduced motion,
// and the one the GTK desktops and Qt's GTK platform theme follow. Where that schema is not
// installed (another desktop, a bare X server) nothing asks for reduced motion.
//
// Made and read on the main thread. GSettings answers from its backend (dconf on a desktop) at
// each read, so a later read sees a change made meanwhile.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/Motion/MotionPreference.h"

namespace duvela::platform {

class LinuxMotionPreference final : public MotionPreference {
  public:
    // Where the schemas and the values are read; the desktop's own when empty.
    struct Source {
        // A folder with compiled schemas (gschemas.compiled) instead of the installed ones.
        std::optional<std::filesystem::path> schemaDirectory;
        // A key file of values (groups are schema paths) instead of the desktop's backend.
        std::optional<std::filesystem::path> keyFile;
    };

    explicit LinuxMotionPreference(Source source = {});
    ~LinuxMotionPreference() override;
    LinuxMotionPreference(const LinuxMotionPreference&) = delete;
    LinuxMotionPreference& operator=(const LinuxMotionPreference&) = delete;

    bool reducesMotion() const override;

    static constexpr const char* schema = "org.gnome.desktop.interface";
    static constexpr const char* key = "enable-animations";

  private:
    struct Settings;
    std::unique_ptr<Settings> settings_;
};

}  // namespace duvela::platform
