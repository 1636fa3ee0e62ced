/*
 * Reads what a copy of the program says about itself, tests the folder it runs from, and starts
 * the run log. The build information is parsed once per call and nothing is cached, so each answer
 * reflects the file as it is at that moment. The numeric build is derived from the same parsed
 * text, and the log's first line takes an already read result from the caller. Missing or
 * malformed input yields absent fields, zero or false.
 */
#include "Duvela/Lifecycle/CopyChecks.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "DuvelaCommon/LogText.h"
#include "DuvelaMacCore/Checks/FirewallCheck.h"
#include "Platform/Bundle/BundleSignature.h"

namespace duvela::CopyChecks {

BuildInfo buildInfo(const std::filesystem::path& folder) {
    BuildInfo info;
    std::ifstream in(folder / buildInfoName);
    if (!in) return info;
    std::stringstream text;
    text << in.rdbuf();
    // Parsing with exceptions off returns a discarded value for malformed text, so a damaged file
    // gives the same empty result as a missing one.
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return info;
    if (const auto v = json.find("version"); v != json.end() && v->is_string())
        info.version = v->get<std::string>();
    if (const auto b = json.find("build"); b != json.end() && b->is_string())
        info.build = b->get<std::string>();
    // An address with another scheme, such as http, is left out as if no feed were given.
    if (const auto f = json.find("updateFeed");
        f != json.end() && f->is_string() && f->get<std::string>().starts_with("https://"))
        info.updateFeed = f->get<std::string>();
    return info;
}

std::int64_t bundleBuild(const std::filesystem::path& folder) {
    const auto build = buildInfo(folder).build;
    if (!build || build->empty()) return 0;
    std::string_view text = *build;
    // std::from_chars accepts a leading minus but no plus, so the plus is removed first: "+42"
    // gives 42.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so "42b" gives 0, not 42. A number too large for 64 bits
    // also ends here as 0.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    if (text.front() == '-' && text.size() == 1) return 0;
    return value;
}

bool isMisplacedCopy(const std::filesystem::path& folder) {
    struct statvfs facts {};
    // A folder whose file system cannot be queried is not reported as misplaced.
    if (statvfs(folder.c_str(), &facts) != 0) return false;
    return (facts.f_flag & ST_RDONLY) != 0;
}

std::vector<std::string> runtimeFiles(const std::string& programName) {
    return {programName, std::string(buildInfoName), std::string(FirewallCheck::toolName),
            std::string(licensesName)};
}

bool hasSameSigner(const std::filesystem::path& folder) {
    return platform::BundleSignature::compiledIn().hasSameSigner(folder);
}

int clearQuarantine(const std::filesystem::path&) {
    return 0;
}

std::shared_ptr<RunLogger> makeRunLogger(const std::filesystem::path& directory,
                                         const std::vector<std::string>& argv,
                                         const std::string& home, const BuildInfo& info,
                                         LogFields environment) {
    auto created =
        RunLogger::create(directory, RunLogger::applicationName, false, RunLogger::Rotation{});
    // Callers must be ready for a null logger.
    if (!created) return nullptr;
    auto logger = *created;
    JSONValue::Array arguments;
    for (auto& a : LogText::arguments(argv, home)) arguments.emplace_back(std::move(a));
    logger->log("run_start",
                {{"command", std::string(RunLogger::applicationName)},
                 {"argv", JSONValue(std::move(arguments))},
                 {"env", JSONValue(std::move(environment))},
                 {"pid", static_cast<std::int64_t>(getpid())},
                 {"version", info.version.value_or("-") + " (" + info.build.value_or("-") + ")"}});
    return logger;
}

}  // namespace duvela::CopyChecks
