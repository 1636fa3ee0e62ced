/*
 * Copies the application's present state into a plain `Facts` value and hands it to `text`, so the
 * template is written from a snapshot and not from the live model. `factsFrom` takes most values
 * from one `ModelState` reference; the settings, the engine, the system reader and the caller's
 * crash records fill in the rest. Several values that can be missing stay empty optionals, which
 * keeps "not known" apart from "off" or zero. `reportSummaryText` joins the two steps for the
 * caller.
 */
#include "Duvela/Support/ReportSummaryFacts.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "Duvela/Support/SupportActions.h"

namespace duvela::ReportSummary {

std::string localTimestamp(std::chrono::system_clock::time_point time) {
    const std::time_t when = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&when, &local);
    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const long offset = local.tm_gmtoff;
    if (offset == 0) return text + "Z";
    // The sign is split off first, so that division and remainder work on a positive number. An
    // offset of -12600 seconds gives magnitude 12600: 12600 / 3600 is 3, and 12600 / 60 % 60 is
    // 210 % 60, or 30, so the text ends in "-0330".
    const long magnitude = offset < 0 ? -offset : offset;
    return text + fmt::format("{}{:02}{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                              magnitude / 60 % 60);
}

Facts factsFrom(const MacAppModel& model, platform::SystemFacts& system,
                const std::string& appVersion, std::vector<SupportReport::Candidate> crashRecords) {
    const ModelState& state = model.state();
    Facts facts;
    facts.createdAt = localTimestamp(model.now());
    facts.appVersion = appVersion;
    facts.hardwareModel = system.sysctlString("hw.model");
    facts.cpuBrand = system.sysctlString("machdep.cpu.brand_string");
    facts.osVersion = systemText(system.distribution(), system.osVersion());
    // One entry per phone in the model's order; a phone whose version is not known keeps its place
    // as an empty entry.
    for (const auto& device : state.devices) facts.deviceVersions.push_back(device.appVersion);
    if (state.appliedLinkKeys) facts.sharedKeyAccepted = state.appliedLinkKeys->shared;
    const auto ownKeys = model.settings().strings("linkKeyDevices");
    // A phone counts as on the shared key when its id is not in the "linkKeyDevices" setting, so
    // an empty list counts every registered phone.
    facts.phonesOnSharedKey =
        std::count_if(state.devices.begin(), state.devices.end(), [&](const PairedDevice& device) {
            return std::find(ownKeys.begin(), ownKeys.end(), device.id) == ownKeys.end();
        });
    const auto* failure = state.phase.failure();
    facts.phaseText =
        phaseText(phaseLogName(state.phase.kind()),
                  failure ? EngineFailure::rawValue(failure->kind) : std::string_view(),
                  failure ? std::string_view(failure->detail) : std::string_view());
    facts.accepting = state.accepting;
    facts.hasScreenCapture = state.hasScreenCapture;
    facts.textSize = ModelSettings::name(state.textSize);
    facts.quality = ModelSettings::name(state.quality);
    if (state.placement) facts.placement = std::string(rawValue(*state.placement));
    facts.lingerSeconds = state.lingerSeconds;
    facts.acceptOnLaunch = state.acceptOnLaunch;
    facts.smoothMotion = state.smoothMotion;
    facts.keepDisplayAwake = state.keepDisplayAwake;
    // Left empty when the link is not offered, so that a stored setting is not reported for a
    // switch the person cannot see.
    if (state.directLinkOffered) facts.directConnect = state.directConnect;
    facts.connection = connectionFacts(state, model.now());
    if (state.lastStreamedRoute)
        facts.lastStreamedRoute = std::string(state.lastStreamedRoute->rawValue());
    facts.acceptTouchInput = state.acceptTouchInput;
    // The model's own readings of the two input permissions (a demo's come from its scene).
    facts.mayPostEvents = state.pointerPermitted;
    facts.postingNeedsRelaunch = state.pointerNeedsRelaunch;
    facts.touchInUse = state.live.touchInUse;
    facts.acceptKeyboardInput = state.acceptKeyboardInput;
    facts.refreshHz = state.live.refreshHz;
    // The live note wins; the planned one stands in only while there is no live one.
    const auto note = state.live.refreshNote ? state.live.refreshNote : state.plannedRefreshNote;
    if (note) facts.refreshNote = *note == RefreshNote::lowPower ? "lowPower" : "fallback";
    facts.refreshDiffersFromPlan = state.refreshDiffersFromPlan;
    // Only whether a time was recorded matters here; the time itself is dropped.
    facts.externalDisplayUnstable = state.live.externalDisplayUnstableAt.has_value();
    facts.lowPowerMode = model.lowPowerMode();
    if (const auto& engine = model.engine()) facts.smoothness = engine->state().lastSmoothness;
    facts.crashRecords = std::move(crashRecords);
    return facts;
}

std::string reportSummaryText(const MacAppModel& model, platform::SystemFacts& system,
                              const std::string& appVersion,
                              std::vector<SupportReport::Candidate> crashRecords) {
    return text(factsFrom(model, system, appVersion, std::move(crashRecords)));
}

}  // namespace duvela::ReportSummary
