// The application's side of the support report: asking for one (refused while closing, ignored
// while one is built), building it off the main queue (the run logs' sentences completed into the
// summary, the newest run logs and crash records within their budgets, zipped), handing it over as
// a new mail with the zip attached or, when no mail program takes it, shown in the file manager,
// and saving a copy where the person chooses. The model's report fields are slots the shell wires.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Duvela/Support/SupportPaths.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaCommon/SupportReport.h"
#include "DuvelaMacCore/Checks/ReportState.h"
#include "Platform/Opener/Opener.h"
#include "Platform/Runtime/Queue.h"
#include "Platform/Settings/SettingsStore.h"

namespace duvela {

class SupportReportFlow : public std::enable_shared_from_this<SupportReportFlow> {
  public:
    static constexpr std::string_view namePrefix = "Duvela-Mac-report-";
    static constexpr std::int64_t runLogFiles = 5;
    static constexpr std::int64_t runLogBytes = 40'000'000;
    static constexpr std::int64_t crashFiles = 10;
    static constexpr std::int64_t crashBytes = 20'000'000;
    static constexpr std::string_view closedText =
        "Duvela を閉じるところだったので、報告を作りませんでした。";
    static constexpr std::string_view insideReportsFolderText =
        "この場所は、Duvela を開き直すと消えます。ほかの場所を選んでください。";

    struct Services {
        std::shared_ptr<platform::MainQueue> main;
        // A demo shows a ready report without building one, and saves nothing.
        bool demo = false;
        // Reading, zipping, copying and the hand-over to desktop programs run here.
        std::shared_ptr<platform::Queue> work;
        std::shared_ptr<RunLogger> logger;
        SupportPaths paths;
        std::shared_ptr<platform::Opener> opener;
        std::function<std::chrono::system_clock::time_point()> now = [] {
            return std::chrono::system_clock::now();
        };
        // Removing itself or shutting down.
        std::function<bool()> closing;
        std::function<ReportState()> reportState;
        std::function<void(ReportState)> setReportState;
        std::function<void(ReportCopyState)> setReportCopy;
        // The summary template with its placeholders, built on the main queue.
        std::function<std::string()> summaryTemplate;
        // The engine's configured output rate while a phone is on its way, shown or lingering.
        std::function<std::optional<std::int64_t>()> currentFps;
        std::optional<std::string> supportAddress;
        // "crashSeenAt" lives here; absent in a demo, which stores nothing.
        std::shared_ptr<platform::SettingsStore> settings;
        std::function<void(std::optional<std::chrono::system_clock::time_point>)> setCrashNotice;
        std::string appVersion;
        std::string osVersion;
    };

    static std::shared_ptr<SupportReportFlow> make(Services services);

    std::vector<SupportReport::Candidate> runLogCandidates() const;
    std::vector<SupportReport::Candidate> crashReportCandidates() const;
    // "Duvela-Mac-report-" and the local date text yyyyMMdd-HHmm.
    std::string reportName() const;
    std::string mailSubject() const;
    std::string mailBody() const;

    void buildSupportReport(bool mail);
    // Whether a build is under way, up to the zip's hand-over to the mail program or the file
    // manager (the removal waits for it).
    bool running() const { return running_; }
    // Saves a copy of `zip` at `chosen`; a place inside the reports folder, also reached through
    // a link, is refused.
    void saveReportCopy(const std::filesystem::path& zip, const std::filesystem::path& chosen);

    // At launch: a crash record modified after "crashSeenAt" raises the notice; the first launch
    // takes the records already there as seen.
    void checkForNewCrashReports();
    void dismissCrashNotice();

  private:
    explicit SupportReportFlow(Services services) : services_(std::move(services)) {}
    void log(std::string_view event, LogFields fields = {});
    bool closing() const { return services_.closing && services_.closing(); }
    struct Outcome {
        std::optional<std::filesystem::path> zip;
        bool closed = false;  // stopped because the application was closing
        std::string error;
    };
    void finish(const Outcome& outcome);

    Services services_;
    bool running_ = false;
    bool mail_ = false;
};

// Whether `chosen` lies inside `folder`, comparing the paths with links resolved.
bool isInsideFolder(const std::filesystem::path& chosen, const std::filesystem::path& folder);

}  // namespace duvela
