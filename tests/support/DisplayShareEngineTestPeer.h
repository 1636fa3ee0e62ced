// What the engine's tests look at inside the engine: its server, chain, timers, injectors and lock
// boxes. Kept out of the engine's own face; `peek(engine).chain()` reads like a member.
#pragma once

#include <cstdint>
#include <memory>

#include "DuvelaMacCore/Engine/DisplayShareEngine.h"

namespace duvela {

// Holds the engine by reference and reads its members afresh at every call, so a peer kept by a
// test sees later changes but must not outlive the engine. The accessors that return a reference
// to a shared pointer follow the engine's own member: copy the pointer to keep the object after
// the engine lets go of it.
struct DisplayShareEngineTestPeer {
    const DisplayShareEngine& engine;

    const std::shared_ptr<StreamServer>& server() const { return engine.server_; }
    const std::shared_ptr<DisplayShareEngine::Chain>& chain() const { return engine.chain_; }
    const PauseReasons::Set& pausedReasons() const { return engine.pausedReasons_; }
    std::int64_t generation() const { return engine.generation_; }
    bool tearingDown() const { return engine.tearingDown_; }
    bool preparing() const { return engine.preparing_; }
    bool hasTimer() const { return engine.timer_.isActive(); }
    bool hasEventMonitor() const { return engine.events_ != nullptr; }
    // Goes through `lingers_` without a null check, as the box and rate readers below do, so those
    // members must be set when a test asks.
    bool lingerCountdownRunning() const { return engine.lingers_->countdownRunning(); }
    std::int64_t bitRateTarget() const { return engine.bitrateBox_->get(); }
    std::int64_t outputFps() const { return engine.outputFpsBox_->get(); }
    double networkScale() const {
        return engine.networkRate_->read([](const NetworkRateController& c) { return c.scale(); });
    }
    bool forceRefreshRebuild() const { return engine.forceRefreshRebuild_; }
    const std::shared_ptr<GPUWarmer>& warmer() const { return engine.warmer_; }
    const std::shared_ptr<PointerInjector>& pointer() const { return engine.pointer_; }
    const std::shared_ptr<KeyboardInjector>& keyboard() const { return engine.keyboard_; }
};

// The result refers to the engine passed in, so keep it no longer than that engine.
inline DisplayShareEngineTestPeer peek(const DisplayShareEngine& engine) {
    return {engine};
}

}  // namespace duvela
