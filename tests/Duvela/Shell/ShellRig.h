// The shell's delegate on the lifecycle rig's model, with recorded windows, a watchdog that only
// notes that it was armed and a count of the times the application came to the front; and the
// scripted alerts of the start's instance check.
#pragma once

#include <QWidget>

#include <deque>

#include "Duvela/Shell/AlertPresenter.h"
#include "Duvela/Shell/AppDelegate.h"
#include "tests/Duvela/Lifecycle/LifecycleRig.h"

namespace duvela::testing {

// Answers from plain flags and opens no widget. The calls list keeps the order in which the
// delegate asked for things, and tests can compare it as text.
struct RecordedWindows final : ShellWindows {
    bool exists = false;
    bool visible = false;
    std::function<void()> finish;
    std::function<void()> willClose;
    std::vector<std::string> calls;

    bool welcomeExists() const override { return exists; }
    bool welcomeVisible() const override { return visible; }
    // Creating the window does not show it: visible stays as it was until raiseWelcome. The finish
    // callback is only stored, so a test has to call it to play the end of the welcome.
    void makeWelcome(std::function<void()> f, std::function<void()> w) override {
        exists = true;
        finish = std::move(f);
        willClose = std::move(w);
        calls.push_back("makeWelcome");
    }
    void raiseWelcome(bool over) override {
        visible = true;
        calls.push_back(over ? "raiseWelcome over" : "raiseWelcome");
    }
    // The window is marked hidden before willClose runs, so a callback that asks welcomeVisible
    // already gets false. The window still exists afterwards, and closing again runs willClose
    // again.
    void closeWelcome() override {
        calls.push_back("closeWelcome");
        visible = false;
        if (willClose) willClose();
    }
    void showReopenWindow() override { calls.push_back("showReopenWindow"); }
    std::unique_ptr<QWidget> demoContent(std::string_view) override { return nullptr; }
    QWidget* openPairingBeside(QWidget*) override { return nullptr; }
};

struct ScriptedAlerts final : AlertPresenter {
    std::deque<std::optional<std::size_t>> answers;
    std::vector<ShellAlert> shown;
    // Answers are used up from the front, and once they run out each alert gets 0, the first
    // button. With {1} queued, the first alert returns 1 and the second 0; a queued nullopt is an
    // alert dismissed without a choice.
    std::optional<std::size_t> run(const ShellAlert& alert) override {
        shown.push_back(alert);
        if (answers.empty()) return 0;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
};

// Arming starts no timer, so a test can go through a quit without being ended. The shared pointers
// keep the flags alive for later checks.
struct NotingWatchdog final : QuitWatchdog {
    std::vector<std::shared_ptr<const ShutdownFlag>> armed;
    void arm(std::shared_ptr<const ShutdownFlag> flag) override { armed.push_back(flag); }
};

struct ShellRig : LifecycleRig {
    std::shared_ptr<RecordedWindows> windows = std::make_shared<RecordedWindows>();
    std::shared_ptr<NotingWatchdog> watchdog = std::make_shared<NotingWatchdog>();
    bool removalQuitAllowed = false;
    int ended = 0;
    int demoShown = 0;
    int activations = 0;
    std::shared_ptr<AppDelegate> delegate;

    // With a demo name the model gets just the queue and the settings store; otherwise the
    // lifecycle rig makes its usual one. Either way the model must be in place before the delegate
    // takes it.
    std::shared_ptr<AppDelegate> makeDelegate(std::optional<std::string> demo = std::nullopt) {
        if (demo) {
            MacAppModel::Services services;
            services.main = main;
            services.settings = store;
            model = MacAppModel::make(std::move(services), demo);
        } else {
            make();
        }
        // These callbacks hold a pointer to the rig, so it must stay where it is while the
        // delegate lives. They read its fields when called: a test may change removalQuitAllowed
        // after this.
        delegate = AppDelegate::make({
            .model = model,
            .windows = windows,
            .watchdog = watchdog,
            .arguments = arguments,
            .removalQuitAllowed = [this] { return removalQuitAllowed; },
            .terminateNow = [this] { ++ended; },
            .teardownDone = nullptr,
            .activate = [this] { ++activations; },
            .announce = [this](const std::string& t) { announcements.push_back(t); },
            .willLaunch = nullptr,
            .showDemoWindows = [this] { ++demoShown; },
            .willTerminate = nullptr,
        });
        return delegate;
    }
};

}  // namespace duvela::testing
