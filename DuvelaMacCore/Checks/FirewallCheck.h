// Whether the firewall keeps phones out: on or off, blocking every incoming connection, blocking
// this application's port. The facts come from a small tool of this project that answers three
// questions in fixed phrases ("--getglobalstate", "--getblockall", "--getappblocked <path>");
// this side runs it at most three times, with a deadline each, and reads the phrases. Nothing
// fails loudly: a missing tool, a time-out or unexpected output leaves a fact not determined.
// Blocking (up to three runs); never called on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaMacCore/Checks/FirewallState.h"
#include "DuvelaMacCore/Checks/FirewallTarget.h"
#include "Platform/Process/ProcessRunner.h"

namespace duvela::FirewallCheck {

inline constexpr std::string_view toolName = "duvela-firewall-state";

struct Tool {
    std::filesystem::path path;
    platform::ProcessRunner* runner = nullptr;  // the system's runner when null
    std::uint64_t timeoutNs = 3'000'000'000;
    // More output than any answer needs; the rest of a chatty tool's output is dropped.
    std::size_t maxOutputBytes = 64 * 1024;
    // The listeners' ports and the interface phones come in on; the tool's own defaults (the
    // fixed port, any interface) when absent.
    std::optional<FirewallTarget> target = std::nullopt;
};

// The tool beside the running program.
std::filesystem::path defaultToolPath();

FirewallState current(const std::string& appPath);
FirewallState current(const std::string& appPath, const Tool& tool);

// The tool's standard output as text; nothing when it could not run, did not end in time, printed
// nothing, or printed bytes that are not UTF-8.
std::optional<std::string> runTool(const std::vector<std::string>& arguments, const Tool& tool);

std::optional<bool> parseGlobalState(std::string_view text);
std::optional<bool> parseBlockAll(std::string_view text);
// True for the global state 2 (block all); never false.
std::optional<bool> blockAllFromGlobalState(std::string_view text);
std::optional<bool> parseAppBlocked(std::string_view text);
// The zone the app-blocked answer names on a line "Zone: NAME"; nothing without one.
std::optional<std::string> parseZone(std::string_view text);

}  // namespace duvela::FirewallCheck
