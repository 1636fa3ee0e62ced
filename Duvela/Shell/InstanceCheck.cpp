#include "Duvela/Shell/InstanceCheck.h"

#include "Duvela/Model/ModelSettings.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela {

namespace {

constexpr std::string_view switchKey = "switchToApplicationsAt";

std::uint64_t nanoseconds(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::chrono::nanoseconds(ms).count());
}

}  // namespace

std::shared_ptr<InstanceCheck> InstanceCheck::make(Parts parts) {
    return std::shared_ptr<InstanceCheck>(new InstanceCheck(std::move(parts)));
}

InstanceCheck::InstanceCheck(Parts parts) : parts_(std::move(parts)) {}

void InstanceCheck::finish(Outcome outcome) {
    if (finished_) return;
    finished_ = true;
    waitTimer_.cancel();
    if (parts_.done) parts_.done(std::move(outcome));
}

void InstanceCheck::start() {
    if (!parts_.instance) return finish(Outcome::launches());
    const auto claimed = parts_.instance->claim();
    // A claim that cannot be made at all (no private runtime folder) leaves the run unguarded
    // rather than unable to start.
    if (!claimed) return finish(Outcome::launches(claimed.error()));
    if (!*claimed) return finish(Outcome::launches());
    const auto other = **claimed;
    // The copy that started this one hands its claim over; should it no longer (it gave up on
    // this start, or it has ended), this start is not wanted.
    if (parts_.startedBy && other.pid == *parts_.startedBy)
        return finish(parts_.instance->takeOver(other) ? Outcome::launches() : Outcome::ends());
    parts_.main->post([weak = weak_from_this(), other] {
        if (auto self = weak.lock()) self->resolve(other);
    });
}

void InstanceCheck::waitForEnd(platform::OtherInstance other, int checks,
                               std::function<void(bool)> then) {
    if (parts_.instance->isTerminated(other)) return then(true);
    if (checks <= 1) return then(false);
    waitTimer_ = parts_.main->postAfter(
        nanoseconds(checkInterval),
        [weak = weak_from_this(), other, checks, then = std::move(then)]() mutable {
            if (auto self = weak.lock()) self->waitForEnd(other, checks - 1, std::move(then));
        });
}

bool InstanceCheck::handsOverTo(const platform::OtherInstance& other) const {
    const bool selfMisplaced = parts_.isMisplaced && parts_.isMisplaced(parts_.bundlePath);
    const bool otherMisplaced = other.executable && parts_.isMisplaced &&
                                parts_.isMisplaced(other.executable->parent_path());
    return selfMisplaced || !otherMisplaced;
}

void InstanceCheck::resolve(platform::OtherInstance other) {
    if (parts_.instance->isTerminated(other)) return takeOver();
    // The wait is for a copy on its way out: one that takes the reopen is not quitting (a quitting
    // copy refuses it), and it shows its way in now.
    const bool reopens = other.executable && handsOverTo(other);
    if (reopens && parts_.instance->send(other, platform::InstanceCommand::reopen))
        return finish(Outcome::ends());
    // Where no reopen is sent, the check tells a copy that runs on, which is answered now.
    if (!reopens && parts_.instance->send(other, platform::InstanceCommand::check)) {
        if (handsOverTo(other))
            handOver(other);
        else
            askToSwitch(other);
        return;
    }
    waitForEnd(other, quitWaitChecks, [weak = weak_from_this(), other](bool ended) {
        auto self = weak.lock();
        if (!self) return;
        if (ended) return self->takeOver();
        if (self->handsOverTo(other))
            self->handOver(other);
        else
            self->askToSwitch(other);
    });
}

void InstanceCheck::takeOver() {
    const auto claimed = parts_.instance->claim();
    if (claimed && *claimed) return handOver(**claimed);
    finish(Outcome::launches(claimed ? std::nullopt : std::optional(claimed.error())));
}

void InstanceCheck::handOver(const platform::OtherInstance& other) {
    if (other.executable) {
        // The other copy shows its way in; whether it could is its own affair.
        (void)parts_.instance->send(other, platform::InstanceCommand::reopen);
    } else if (parts_.alerts) {
        parts_.alerts->run(
            {.message = localized({"Duvela はもう動いています"}),
             .informative = localized({"トレイの Duvela のアイコンから開いてください。"}),
             .buttons = {localized({"OK"})},
             .style = ShellAlert::Style::informational,
             .defaultButton = 0,
             .cancelButton = 0});
    }
    finish(Outcome::ends());
}

void InstanceCheck::askToSwitch(const platform::OtherInstance& other) {
    const auto answer =
        parts_.alerts
            ? parts_.alerts->run(
                  {.message = localized({"読み取り専用の場所から開いた Duvela を終了して、"
                                         "「~/Applications」の Duvela に切り替えますか？"}),
                   .informative = std::nullopt,
                   .buttons = {localized({"切り替える"}), localized({"やめる"})},
                   .style = ShellAlert::Style::informational,
                   .defaultButton = 0,
                   .cancelButton = 1})
            : std::nullopt;
    if (answer != 0u) return finish(Outcome::ends());
    const auto settings = parts_.settings ? parts_.settings() : nullptr;
    ModelSettings(settings, false).setDate(switchKey, parts_.now());
    const bool accepted =
        parts_.instance->send(other, platform::InstanceCommand::quitForSwitch).has_value();
    waitForEnd(
        other, accepted ? switchWaitChecks : 1, [weak = weak_from_this(), settings](bool ended) {
            auto self = weak.lock();
            if (!self) return;
            if (ended) return self->takeOver();
            ModelSettings(settings, false).remove(switchKey);
            if (self->parts_.alerts)
                self->parts_.alerts->run(
                    {.message = localized({"読み取り専用の場所の Duvela を終了できませんでした"}),
                     .informative = localized({"トレイの Duvela のメニューで「Duvela "
                                               "を終了」を押してから、「~/Applications」の Duvela "
                                               "をもう一度開いてください。"}),
                     .buttons = {localized({"OK"})},
                     .style = ShellAlert::Style::warning,
                     .defaultButton = 0,
                     .cancelButton = 0});
            self->finish(Outcome::ends());
        });
}

}  // namespace duvela
