// Remembers when the front application last changed, so that the keyboard rules can hold back
// typing aimed at an application that has only just come to the front. One process-wide
// instance follows the input service's front-application changes once started; before that it
// knows of no change. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "DuvelaCommon/HandlerSlot.h"
#include "Platform/Input/InputService.h"
#include "Platform/Runtime/Locked.h"

namespace duvela {

class FrontAppChangeWatch : public std::enable_shared_from_this<FrontAppChangeWatch> {
  public:
    static std::shared_ptr<FrontAppChangeWatch> shared();
    static std::shared_ptr<FrontAppChangeWatch> make();

    // Follows the service's changes; only the first call of an instance does anything.
    void start(platform::InputService& service);
    void noteChange();
    // None before the first change (and for a change stamped after now).
    std::optional<double> secondsSinceChange() const;

    // Fired after every change, outside the watch's lock.
    HandlerSlot<std::monostate> onChange;

  protected:
    FrontAppChangeWatch() = default;

  private:
    Locked<std::optional<std::uint64_t>> lastNs_;
    std::atomic<bool> started_{false};
};

}  // namespace duvela
