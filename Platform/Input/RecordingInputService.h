// The input service's test double: it answers facts that the test sets and records every event
// posted, in order. A test may install a hook that runs after each post, for instance to change
// the front application half way through a text. Thread-safe like the real service.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Input/InputService.h"
#include "Platform/Runtime/Locked.h"

namespace duvela::platform {

class RecordingInputService final : public InputService {
  public:
    struct Key {
        std::uint16_t virtualKey = 0;
        std::optional<std::int32_t> toProcess;
        bool operator==(const Key&) const = default;
    };
    struct Text {
        std::u16string units;
        std::optional<std::int32_t> toProcess;
        bool operator==(const Text&) const = default;
    };
    using Posted = std::variant<MouseEvent, WheelEvent, Key, Text>;

    struct Facts {
        bool permitted = true;
        std::optional<DisplayPoint> cursor;
        bool leftButtonDown = false;
        bool modifiersHeld = false;
        std::optional<double> secondsSinceUserKeyDown;
        std::map<DisplayID, InputDisplay> displays;
        std::int32_t ownPID = 4242;
        std::optional<FrontApplication> front;
        FocusedField focusedField = FocusedField::notSecure;
        bool keyboardGrabbed = false;
        // A posted mouse event moves the cursor, as on a real desktop.
        bool cursorFollowsPosts = true;
    };

    Facts facts() const { return facts_.get(); }
    void updateFacts(const std::function<void(Facts&)>& change) { facts_.withLock(change); }

    std::vector<Posted> posted() const { return posted_.get(); }
    std::vector<Posted> takePosted() { return posted_.exchange({}); }
    // Runs after each recorded post, outside the service's locks.
    void setAfterPost(std::function<void(const Posted&)> hook) { afterPost_.set(std::move(hook)); }
    // The process ids that focusedField was asked about, in order.
    std::vector<std::int32_t> focusQueries() const { return focusQueries_.get(); }
    // Simulates the front application changing: calls the observer.
    void noteFrontChanged();

    bool postingPermitted() override;
    void postMouse(const MouseEvent& event) override;
    void postWheel(const WheelEvent& event) override;
    void postKey(std::uint16_t virtualKey, std::optional<std::int32_t> toProcess) override;
    void postText(std::u16string_view units, std::optional<std::int32_t> toProcess) override;
    std::optional<DisplayPoint> cursorLocation() override;
    bool leftButtonDown() override;
    bool modifiersHeld() override;
    std::optional<double> secondsSinceUserKeyDown() override;
    InputDisplay display(DisplayID display) override;
    bool pointOnAnyDisplay(DisplayPoint point) override;
    std::int32_t ownProcessID() override;
    std::optional<FrontApplication> frontApplication() override;
    FocusedField focusedField(std::int32_t pid) override;
    bool keyboardGrabbedElsewhere() override;
    void setFrontApplicationObserver(std::function<void()> observer) override;

  private:
    void record(Posted event);

    Locked<Facts> facts_;
    Locked<std::vector<Posted>> posted_;
    Locked<std::vector<std::int32_t>> focusQueries_;
    Locked<std::function<void(const Posted&)>> afterPost_;
    Locked<std::function<void()>> observer_;
};

}  // namespace duvela::platform
