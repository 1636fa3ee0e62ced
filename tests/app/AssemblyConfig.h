// The assembly's configuration as most tests want it: the manual main queue, settings and a
// keyring in memory, a program path that is nowhere, and a quit and an instance hand-over that do
// nothing. A test sets what its case is about on top.
#pragma once

#include <memory>
#include <string>

#include "DuvelaCommon/KeychainStore.h"
#include "Platform/Runtime/Queue.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "app/AppAssembly.h"

namespace duvela::testing {

// The pairing keyring of the program, kept in memory.
inline std::shared_ptr<KeychainStore> memoryKeychain() {
    return std::make_shared<KeychainStore>(
        "app.duvela" + std::string(KeychainStore::pairingServiceSuffix),
        KeychainStore::Accessibility::afterFirstUnlock,
        std::make_shared<platform::MemorySecretBackend>());
}

inline AppAssembly::Config quietAssemblyConfig(std::shared_ptr<platform::MainQueue> main) {
    AppAssembly::Config config;
    config.main = std::move(main);
    config.settings = std::make_shared<platform::MemorySettingsStore>();
    config.keychain = memoryKeychain();
    config.program = "/nonexistent/duvela";
    config.quit = [] {};
    config.shuttingDown = [] { return false; };
    config.offerInstance = [] {};
    config.keepInstance = [] {};
    return config;
}

}  // namespace duvela::testing
