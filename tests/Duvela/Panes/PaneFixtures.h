// A demo model on the manual queue: no engine, no settings written, fields set directly.
#pragma once

#include <memory>

#include "Duvela/Model/MacAppModel.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"

namespace duvela::testing {

struct PaneRig {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<MacAppModel> model;

    // `demo` false: an ordinary run's model (still no engine: nothing starts accepting).
    explicit PaneRig(bool demo = true) {
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        services.system.loginItemStatus = [] { return LoginItemStatus::notRegistered; };
        services.system.mayPostEvents = [] { return false; };
        services.system.accessibilityTrusted = [] { return false; };
        services.system.lowPowerMode = [] { return false; };
        model = MacAppModel::make(std::move(services),
                                  demo ? std::optional<std::string>("panes") : std::nullopt);
        main->runUntilIdle();
    }
    template <class T>
    PaneRig& with(T ModelState::*field, T value) {
        model->set(field, std::move(value));
        return *this;
    }
    const ModelState& state() const { return model->state(); }
};

inline ReceiverPeer testPeer() {
    return ReceiverPeer();
}

}  // namespace duvela::testing
