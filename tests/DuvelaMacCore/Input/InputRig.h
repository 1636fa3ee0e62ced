// Both injectors on manual queues in virtual time, over the recording input service: the phone's
// display (id 7) sits right of the user's own display, an ordinary application is in front and
// the cursor rests on the user's display. Keeps every log line, keyboard reply and press report.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DuvelaMacCore/Input/InputInjectors.h"
#include "Platform/Input/RecordingInputService.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/ManualQueue.h"

namespace duvela::testing {

inline constexpr std::uint64_t kMs = 1'000'000;
inline constexpr std::uint64_t kSecond = 1'000 * kMs;
inline constexpr platform::DisplayID kPhoneDisplay = 7;
inline constexpr std::int32_t kFrontPID = 777;
inline const PointRect kPhoneBounds{1440, 0, 1920, 1080};
inline const PointRect kMainBounds{0, 0, 1440, 900};

struct LogLine {
    std::string event;
    LogFields fields;
};

class InputRig {
  public:
    // `keyboardClock`: a clock of its own for the keyboard queue, so that a test can hold the
    // keyboard back while the pointer runs (the keyboard's tasks run only when it is driven).
    explicit InputRig(bool separateKeyboardClock = false, bool postToPid = false)
        : keyboardClock(separateKeyboardClock ? std::make_shared<platform::ManualClock>() : clock) {
        service->updateFacts([](platform::RecordingInputService::Facts& f) {
            f.displays[kPhoneDisplay] = {kPhoneBounds, platform::DisplaySize{1920, 1080}};
            f.displays[1] = {kMainBounds, platform::DisplaySize{1440, 900}};
            f.cursor = platform::DisplayPoint{200, 300};
            f.front =
                platform::FrontApplication{kFrontPID, "gedit", "/usr/bin/gedit", "Text Editor"};
        });
        InputLog log{[this](std::string_view event, LogFields fields) {
            lines.withLock([&](auto& l) { l.push_back({std::string(event), std::move(fields)}); });
        }};
        auto made = InputInjectors::make(
            log, service,
            {std::make_shared<platform::ManualQueue>(clock, "test.duvela.pointer"),
             std::make_shared<platform::ManualQueue>(keyboardClock, "test.duvela.keyboard"),
             std::make_shared<platform::ManualQueue>(clock, "test.global")},
            {.doubleClickInterval = 0.5, .keyboardPostToPid = postToPid, .watch = watch});
        pointer = made.pointer;
        keyboard = made.keyboard;
        keyboard->onResult.set([this](KeyboardInjector::Reply r) {
            replies.withLock([&](auto& list) { list.push_back(std::move(r)); });
        });
        keyboard->onTarget.set([this](KeyboardInjector::TargetReply r) {
            targets.withLock([&](auto& list) { list.push_back(std::move(r)); });
        });
        pointer->onPressDropped.set([this](std::string text) {
            pressReports.withLock([&](auto& list) { list.push_back(std::move(text)); });
        });
    }

    // The phone's display is the target and input is on; a session has begun.
    void start(bool dropExpiresByTime = true) {
        pointer->startSession(dropExpiresByTime);
        pointer->setTarget(kPhoneDisplay, true);
        keyboard->setTarget(kPhoneDisplay, true);
        run();
    }

    void run() {
        clock->runUntilIdle();
        if (keyboardClock != clock) keyboardClock->runUntilIdle();
        clock->runUntilIdle();
    }
    void advance(std::uint64_t ns) {
        clock->advance(ns);
        run();
    }
    std::uint64_t nowMs() const { return clock->nowNs() / kMs; }

    std::vector<LogLine> log(std::string_view event) const {
        std::vector<LogLine> out;
        for (const auto& line : lines.get())
            if (line.event == event) out.push_back(line);
        return out;
    }
    std::vector<std::string> outcomes() const {
        std::vector<std::string> out;
        for (const auto& r : replies.get()) out.push_back(r.message.outcome);
        return out;
    }

    // A pointer message at a normalised position, stamped as sent `sentAgoMs` before now.
    PointerEventMessage pointerMessage(PointerEventMessage::Kind kind, double x = 0.5,
                                       double y = 0.5,
                                       std::optional<double> sentAgoMs = std::nullopt) const {
        PointerEventMessage m;
        m.kind = kind;
        m.x = x;
        m.y = y;
        if (sentAgoMs) m.sentAtMacMs = static_cast<double>(clock->nowNs()) / 1e6 - *sentAgoMs;
        return m;
    }
    KeyboardInputMessage text(std::string t, std::optional<std::uint32_t> id = 1,
                              std::optional<double> sentAgoMs = std::nullopt) const {
        auto m = KeyboardInputMessage::typing(std::move(t));
        m.id = id;
        if (sentAgoMs) m.sentAtMacMs = static_cast<double>(clock->nowNs()) / 1e6 - *sentAgoMs;
        return m;
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClockSource scope{*clock};
    std::shared_ptr<platform::ManualClock> keyboardClock;
    std::shared_ptr<platform::RecordingInputService> service =
        std::make_shared<platform::RecordingInputService>();
    std::shared_ptr<FrontAppChangeWatch> watch = FrontAppChangeWatch::make();
    std::shared_ptr<PointerInjector> pointer;
    std::shared_ptr<KeyboardInjector> keyboard;
    Locked<std::vector<LogLine>> lines;
    Locked<std::vector<KeyboardInjector::Reply>> replies;
    Locked<std::vector<KeyboardInjector::TargetReply>> targets;
    Locked<std::vector<std::string>> pressReports;
};

}  // namespace duvela::testing
