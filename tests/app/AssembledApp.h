// The application as the program puts it together, on the manual queue, over a throwaway HOME,
// with no X display of its own and the desktop's sleep and session events scripted: everything
// else is the real assembly. The welcome counts as seen, so no window opens by itself.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Duvela/Windows/QtShellWindows.h"
#include "DuvelaCommon/KeychainStore.h"
#include "Platform/Display/SessionEvents.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "app/AppAssembly.h"
#include "tests/app/AssemblyConfig.h"
#include "tests/support/ThrowawayHome.h"

namespace duvela::testing {

struct AssembledApp {
    ThrowawayHome home;
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::ScriptedSessionEvents> sessionEvents =
        std::make_shared<platform::ScriptedSessionEvents>();
    std::shared_ptr<RunLogger> logger = *RunLogger::create(
        home.home() / "state" / "duvela" / "logs", "duvela-mac", false, std::nullopt);
    std::shared_ptr<platform::MemorySettingsStore> settings =
        std::make_shared<platform::MemorySettingsStore>();
    std::unique_ptr<AppAssembly> assembly;

    AssembledApp() {
        (void)settings->set("didShowWelcome", true);
        AppAssembly::Config config;
        config.main = main;
        config.settings = settings;
        config.logger = logger;
        config.keychain = memoryKeychain();
        config.program = home.home() / "elsewhere" / "duvela";
        config.quit = [] {};
        config.shuttingDown = [] { return false; };
        config.system = {.xDisplay = ":none", .systemBuses = false, .sessionEvents = sessionEvents};
        assembly = std::make_unique<AppAssembly>(std::move(config));
        main->runUntilIdle();
    }
    ~AssembledApp() {
        assembly.reset();
        main->runUntilIdle();
    }
    AssembledApp(const AssembledApp&) = delete;
    AssembledApp& operator=(const AssembledApp&) = delete;

    MacAppModel& model() const { return *assembly->model(); }
    windows::QtShellWindows& windows() const {
        return dynamic_cast<windows::QtShellWindows&>(*assembly->windows());
    }
    // Accepting on an address of this machine, as a running listener leaves the model.
    void accepting() const {
        model().set(&ModelState::accepting, true);
        model().set(&ModelState::addresses,
                    std::vector<LocalAddress>{{"lo", "127.0.0.1", 0, LocalAddress::Kind::wired}});
    }
};

}  // namespace duvela::testing
