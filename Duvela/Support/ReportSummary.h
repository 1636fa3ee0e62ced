// The support report's "summary.txt": a plain Japanese text for a person, built in two stages.
// `text` writes the template from facts read on the main thread, with four placeholders where
// the run logs' sentences go; `complete` (off the main thread) replaces them with the sentences
// read from the run-log files that go into the report. Numbers that are not finite or do not fit
// a signed 64-bit integer are written as "-": the facts come from the engine and the settings,
// and a report must still be made when one of them is broken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaCommon/SupportReport.h"
#include "DuvelaMacCore/Checks/MacConnectionChecks.h"
#include "DuvelaMacCore/Engine/SmoothnessTracker.h"

namespace duvela::ReportSummary {

// The nearest whole number (halves away from zero) and "Hz"; "-" when not finite or too large.
std::string hertzText(double hertz);
// "-" when absent, not finite or too large; else the nearest whole number.
std::string roundedText(std::optional<double> value);
// Two blanks, the item, a blank, the status, and the detail in brackets unless it is none.
std::string checkRowLine(const MacConnectionChecks::Row& row);
// The ten newest crash records, newest first, two blanks before each name; "  なし" for none.
std::string crashList(std::vector<SupportReport::Candidate> records);

// The distribution's name and version ("-" when unknown) and the kernel's version.
std::string systemText(const std::optional<std::string>& distribution, const std::string& kernel);

struct Facts {
    std::string createdAt;  // ISO 8601 in local time, the offset without separator
    std::string appVersion;
    std::optional<std::string> hardwareModel;
    std::optional<std::string> cpuBrand;
    // This system: the distribution and the kernel (`systemText`).
    std::string osVersion;
    std::vector<std::optional<std::string>> deviceVersions;
    // Absent: no accept period with keys; true: the shared pairing key is still accepted.
    std::optional<bool> sharedKeyAccepted;
    std::int64_t phonesOnSharedKey = 0;
    std::string phaseText;
    bool accepting = false;
    bool hasScreenCapture = false;  // the X server lets the screen be read
    std::string textSize;           // raw texts
    std::string quality;
    std::optional<std::string> placement;  // "left" / "right"; absent: left to the system
    double lingerSeconds = 0;
    bool acceptOnLaunch = false;
    bool smoothMotion = false;
    bool keepDisplayAwake = false;
    // The direct-connection setting; absent where this computer has no direct link, so its
    // switch is nowhere to be seen (the connection line says the link is not there).
    std::optional<bool> directConnect;
    MacConnectionChecks::Facts connection;
    std::optional<std::string> lastStreamedRoute;
    bool acceptTouchInput = false;
    bool mayPostEvents = false;  // the X server has XTest
    // Posting is allowed but takes effect only once Duvela is opened again.
    bool postingNeedsRelaunch = false;
    bool touchInUse = false;
    bool acceptKeyboardInput = false;
    std::optional<double> refreshHz;
    std::optional<std::string> refreshNote;  // "lowPower" / "fallback"
    bool refreshDiffersFromPlan = false;
    bool externalDisplayUnstable = false;
    bool lowPowerMode = false;
    std::optional<SmoothnessSummary> smoothness;
    std::vector<SupportReport::Candidate> crashRecords;
};

// The phase part of the state line: "接続中", "表示中", "エラー（kind：detail）", ...
std::string phaseText(std::string_view phase, std::string_view failureKind = {},
                      std::string_view failureDetail = {});

// The template, with the four placeholders of the send, cipher, rate and marks sentences.
std::string text(const Facts& facts);

// Replaces the placeholders with the sentences read from the run-log files.
std::string complete(std::string summary, const std::vector<std::filesystem::path>& runLogs,
                     std::optional<std::int64_t> currentFps);

}  // namespace duvela::ReportSummary
