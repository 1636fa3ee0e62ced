// The support flows made for this machine and handed to the panel: the support report, the problem
// mark, the self-removal, the updater's front end, the move to the per-user install, the installer
// volume, the desktop opener, the login item and the application's folders. Each flow reads and
// writes the model through its state setters, holding the model weakly, so a flow kept by a late
// task never keeps the model alive.
//
// A demo run touches nothing: the report shows a made-up one, the login item lives in memory, no
// secret store is opened and no installer volume is looked for.
//
// Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Duvela/Assembly/PanelAssembly.h"
#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Support/UpdateDriver.h"
#include "DuvelaCommon/PairingSecretStore.h"
#include "DuvelaCommon/RunLogger.h"
#include "Platform/Opener/Opener.h"
#include "Platform/Opener/SystemSettings.h"
#include "Platform/Runtime/Queue.h"
#include "Platform/Settings/SettingsStore.h"

namespace duvela {

struct SupportContext {
    std::shared_ptr<MacAppModel> model;
    std::shared_ptr<platform::MainQueue> main;
    std::shared_ptr<platform::SettingsStore> settings;
    std::shared_ptr<RunLogger> logger;  // none in a demo
    bool demo = false;
    std::filesystem::path program;  // the running program (its folder is the copy)
    std::function<void()> quit;     // the application's quit (removal ends with it)
    std::function<bool()> shuttingDown;
    // The command line after the program's name: a run told to quit after a while ("--quit-after")
    // starts no updater.
    std::vector<std::string> arguments;

    // The program leaves these empty and gets the machine's own; tests put doubles here.
    // The pairing service's secret store; none: the store of `applicationId`'s pairing service.
    std::shared_ptr<PairingSecretStore> keychain;
    std::string applicationId = "app.duvela";
    // None: the desktop's tools.
    std::shared_ptr<platform::Opener> opener;
    // None: the desktop's settings programs.
    std::shared_ptr<platform::SystemSettings> systemSettings;
    // Where files are read, zipped and copied; none: a thread of its own.
    std::shared_ptr<platform::Queue> work;
    // Starts the installed copy's program and quits this one; none: the moved copy waits for the
    // person to start it.
    std::function<void(const std::filesystem::path& program)> relaunchFrom;
    // None: this system updates through its package manager, and the front end cannot check.
    std::shared_ptr<UpdateDriver> updateDriver;
};

// The third-party licences file beside the program.
inline constexpr std::string_view licensesFileName = CopyChecks::licensesName;

// The desktop's own programs: the opener's tools and the settings programs of the desktop running.
std::shared_ptr<platform::Opener> desktopOpener();
std::shared_ptr<platform::SystemSettings> desktopSettings();

// Fills the support fields of `parts` with flows made for this machine (XDG paths from the
// environment, the desktop opener, the XDG autostart login item, the freedesktop Trash, the Secret
// Service, udisks2), each wired to the model's state setters.
void addSupportParts(AssemblyParts& parts, const SupportContext& context);

// What the support flows do once at launch: raise the crash notice for records newer than the
// last seen, and look for an installer volume left mounted. Nothing in a demo.
// `program`: the running program; at a start from the per-user install the launcher's entry is made
// or corrected to name it, and a login item that is on is made to start it.
void startSupportParts(const AssemblyParts& parts, const std::filesystem::path& program = {});

}  // namespace duvela
