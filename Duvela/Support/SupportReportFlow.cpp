/*
 * Builds the support report in hops between two queues. A request is accepted on the main queue,
 * where the name, the summary template and the choice of files are fixed; the work queue completes
 * the summary and zips, asking the main queue about closing on the way. Back on the main queue,
 * finish discards the result, reports a failure or sends the zip on to be handed over. running_
 * and mail_ belong to the main queue, and the posted tasks hold the flow weakly, so a result that
 * arrives after it is gone is dropped.
 */
#include "Duvela/Support/SupportReportFlow.h"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <variant>

#include <fmt/format.h>

#include "Duvela/Model/DemoData.h"
#include "Duvela/Support/DuvelaRemoval.h"
#include "Duvela/Support/ReportSummary.h"
#include "Duvela/Support/SupportActions.h"
#include "DuvelaMacCore/Checks/ReportBuildPolicy.h"
#include "DuvelaMacCore/Checks/ReportCopy.h"

namespace duvela {

namespace fs = std::filesystem;

// weakly_canonical resolves links in the part of the path that exists, so a file that has not been
// saved yet can be judged too.
bool isInsideFolder(const fs::path& chosen, const fs::path& folder) {
    std::error_code error;
    const fs::path place = fs::weakly_canonical(chosen, error);
    if (error) return true;  // a place that cannot be resolved is not taken on trust
    const fs::path base = fs::weakly_canonical(folder, error);
    if (error) return true;
    // The slash keeps sibling folders apart: with the base /s/Reports, /s/Reports/a.zip is inside
    // and /s/Reports2/a.zip is not. The base itself has no trailing slash, hence the second
    // comparison.
    const std::string prefix = base.string() + "/";
    return place.string().starts_with(prefix) || place == base;
}

// The constructor is private, so make_shared cannot reach it. A shared_ptr must own the flow,
// because weak_from_this gives an empty pointer otherwise and the posted results would be dropped.
std::shared_ptr<SupportReportFlow> SupportReportFlow::make(Services services) {
    return std::shared_ptr<SupportReportFlow>(new SupportReportFlow(std::move(services)));
}

void SupportReportFlow::log(std::string_view event, LogFields fields) {
    if (services_.logger) services_.logger->log(event, std::move(fields));
}

std::vector<SupportReport::Candidate> SupportReportFlow::runLogCandidates() const {
    return SupportReport::logCandidates(services_.paths.logsFolder(), "duvela-mac-");
}

std::vector<SupportReport::Candidate> SupportReportFlow::crashReportCandidates() const {
    return DuvelaRemoval::crashCandidates(services_.paths);
}

std::string SupportReportFlow::reportName() const {
    const std::time_t now = std::chrono::system_clock::to_time_t(services_.now());
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, so the fields 125, 2, 7, 9, 5 give
    // 20250307-0905. The zero padding keeps the names in time order when sorted as text.
    return fmt::format("{}{:04}{:02}{:02}-{:02}{:02}", namePrefix, local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

std::string SupportReportFlow::mailSubject() const {
    return "Duvela の不具合の報告（Mac " + services_.appVersion + "）";
}

// The closing lines tell the person what the attachment holds, logs and crash records but no
// screen images, so they have to change together with what buildSupportReport packs.
std::string SupportReportFlow::mailBody() const {
    return "（起きたことを、書ける範囲で書いてください）\n・いつ：\n・何をしていたとき：\n・Mac "
           "で表示して"
           "いたもの（動画、スクロールなど）：\n・どうなったか："
           "\n\n"
           "つながらない・途切れるご相談は、iPhone の Duvela "
           "の「設定」→「不具合を報告」でも報告してくださ"
           "い（iPhone が Mac を探した記録は、iPhone にだけあります）。"
           "\n\n――\nDuvela " +
           services_.appVersion + "\n" + services_.osVersion + "\n" +
           "添付のファイルには、Duvela "
           "のログとクラッシュの記録が入っています（画面の映像は入っていません"
           "）。";
}

void SupportReportFlow::buildSupportReport(bool mail) {
    // Either sign of a build counts: running_ also covers the hand-over of the zip, and the
    // reportState slot may be empty.
    const bool building =
        running_ || (services_.reportState && services_.reportState().isBuilding());
    switch (ReportBuildPolicy::decideStart(building, closing())) {
        case ReportBuildPolicy::Start::alreadyBuilding:
            return;
        case ReportBuildPolicy::Start::closed:
            log("report_refused_closing");
            return;
        case ReportBuildPolicy::Start::start:
            break;
    }
    // What was said about a copy of the previous report does not belong to the new one; a demo
    // resets it as well.
    if (services_.setReportCopy) services_.setReportCopy({});
    if (services_.demo) {
        if (services_.setReportState) services_.setReportState({DemoData::report(mail)});
        return;
    }
    if (services_.setReportState) services_.setReportState({ReportState::Building{}});
    // Set before any work is posted, so a second press finds a build under way. Each way out of
    // finish has to clear it again, or later requests would be taken for repeats.
    running_ = true;
    const std::string name = reportName();
    const std::string summary = services_.summaryTemplate ? services_.summaryTemplate() : "";
    const auto fps = services_.currentFps ? services_.currentFps() : std::nullopt;
    std::vector<fs::path> logs;
    // Both a count and a byte budget apply: 5 files and 40,000,000 bytes for the run logs, 10
    // files and 20,000,000 bytes for the crash records.
    for (const auto& c : SupportReport::pick(runLogCandidates(), runLogFiles, runLogBytes))
        logs.push_back(c.url);
    std::vector<fs::path> crashes;
    for (const auto& c : SupportReport::pick(crashReportCandidates(), crashFiles, crashBytes))
        crashes.push_back(c.url);
    log("report_building", {{"logs", logs.size()}, {"crashes", crashes.size()}});

    std::weak_ptr<SupportReportFlow> weak = weak_from_this();
    auto main = services_.main;
    auto workQueue = services_.work;
    const fs::path work = services_.paths.reportsFolder();
    // Kept for finish, as Outcome does not carry it. The check on running_ above keeps a second
    // request from changing it during a build.
    mail_ = mail;
    // The closing state lives on the main queue: each check hops there and answers on the work
    // queue, so a close that starts while the logs are read stops the build before the zip.
    ReportBuildPolicy::Check closed = [weak, main, workQueue](ReportBuildPolicy::Answer answer) {
        main->post([weak, workQueue, answer] {
            auto self = weak.lock();
            // A flow that no longer exists counts as closed, so the build stops instead of zipping
            // for nobody.
            const bool isClosed = !self || self->closing();
            workQueue->post([answer, isClosed] { answer(isClosed); });
        });
    };
    // The lambdas capture copies of the name, texts and file lists, so the work queue never reads
    // the flow's own fields.
    workQueue->post([weak, main, work, name, summary, fps, logs, crashes, closed] {
        using Failure = ReportBuildPolicy::Failure<SupportReport::BuildError>;
        ReportBuildPolicy::runUnlessClosed<std::string, fs::path, SupportReport::BuildError>(
            closed,
            [summary, logs, fps](std::function<void(std::string)> next) {
                next(ReportSummary::complete(summary, logs, fps));
            },
            [work, name, logs, crashes](std::string completed) {
                return SupportReport::buildZip(work, name, completed,
                                               {{"logs", logs}, {"crashes", crashes}});
            },
            [weak, main](std::expected<fs::path, Failure> built) {
                Outcome outcome;
                if (built) {
                    outcome.zip = *built;
                } else if (std::holds_alternative<ReportBuildPolicy::ClosedError>(built.error())) {
                    outcome.closed = true;
                } else {
                    // The variant does not hold ClosedError here, so index 1 is the BuildError;
                    // its text becomes the message of the failed state.
                    outcome.error = SupportReport::description(std::get<1>(built.error()));
                }
                main->post([weak, outcome] {
                    if (auto self = weak.lock()) self->finish(outcome);
                });
            });
    });
}

// Ends a build on the main queue. Discarding and failing clear running_ at once; a finished zip
// leaves it set until the mail program or file manager has been asked.
void SupportReportFlow::finish(const Outcome& outcome) {
    const bool mail = mail_;
    // Closing is asked once more, because it may have begun after the build's last check. A zip
    // that was built all the same is only logged, not announced or deleted here.
    if (ReportBuildPolicy::decideFinish(closing()) == ReportBuildPolicy::Finish::discard) {
        running_ = false;
        if (outcome.closed) log("report_skipped_closing");
        if (outcome.zip) log("report_built_after_close");
        if (services_.setReportState) services_.setReportState({});
        return;
    }
    if (!outcome.zip) {
        running_ = false;
        // A build stopped by closing can still get this far if the closing was called off
        // meanwhile; the person then reads closedText instead of an error.
        const std::string text = outcome.closed ? std::string(closedText) : outcome.error;
        log("report_failed", {{"error", text}});
        if (services_.setReportState) services_.setReportState({ReportState::Failed{text}});
        return;
    }
    const auto result = outcome.zip;
    struct stat info {};
    // A size that cannot be read becomes 0 and does not fail the report, since the zip may still
    // be handed over.
    const std::int64_t bytes = ::stat(result->c_str(), &info) == 0 ? info.st_size : 0;
    log("report_built", {{"bytes", bytes}, {"mail", mail}});
    // The desktop programs may take seconds to answer: asked on the work queue. The build counts
    // as running until they have the zip, so a removal waiting on it cannot take the zip away
    // while the mail program is being handed it.
    std::weak_ptr<SupportReportFlow> weak = weak_from_this();
    const fs::path zip = *result;
    platform::MailRequest request{services_.supportAddress, mailSubject(), mailBody(), zip};
    auto opener = services_.opener;
    auto main = services_.main;
    services_.work->post([weak, main, opener, request, zip, bytes, mail] {
        bool mailOpened = false;
        auto fileShown = ReportState::Shown::notShown;
        // The mail program comes first, and the file manager is asked only when no mail was
        // opened. An opened mail counts as shown without asking it; without an opener the report
        // still becomes ready, with notShown.
        if (opener && mail) mailOpened = opener->mailWithAttachment(request).has_value();
        if (mailOpened) fileShown = ReportState::Shown::shown;
        if (opener && !mailOpened) fileShown = shownBy(opener->revealFile(zip));
        main->post([weak, zip, bytes, mailOpened, fileShown] {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before the state is set, so whatever reacts to the ready report already
            // finds running() false.
            self->running_ = false;
            if (self->services_.setReportState)
                self->services_.setReportState(
                    {ReportState::Ready{zip, bytes, mailOpened, fileShown}});
        });
    });
}

void SupportReportFlow::saveReportCopy(const fs::path& zip, const fs::path& chosen) {
    if (services_.demo || closing()) return;
    // Checked before anything is posted, so a refused place leaves no file behind and the refusal
    // shows at once.
    if (isInsideFolder(chosen, services_.paths.reportsFolder())) {
        if (services_.setReportCopy)
            services_.setReportCopy(
                {ReportCopyState::Failed{std::string(insideReportsFolderText)}});
        return;
    }
    std::weak_ptr<SupportReportFlow> weak = weak_from_this();
    auto main = services_.main;
    services_.work->post([weak, main, zip, chosen] {
        auto copied = ReportCopy::copy(zip, chosen);
        std::optional<std::string> failure;
        if (!copied) failure = copied.error().description();
        // Only the outcome travels back: the log entry and the copy slot are handled on the main
        // queue.
        main->post([weak, chosen, failure] {
            auto self = weak.lock();
            if (!self) return;
            if (failure) {
                self->log("report_copy_failed", {{"error", *failure}});
                if (self->services_.setReportCopy)
                    self->services_.setReportCopy({ReportCopyState::Failed{*failure}});
            } else {
                self->log("report_copy_saved");
                if (self->services_.setReportCopy)
                    self->services_.setReportCopy({ReportCopyState::Saved{chosen}});
            }
        });
    });
}

namespace {

constexpr std::string_view crashSeenKey = "crashSeenAt";

// Keeps fractions of a second, so a record written at 1000.5 counts as later than a stored 1000.0.
double secondsSince1970(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

// Compares the newest crash record with the stored time, so several new records raise one notice.
void SupportReportFlow::checkForNewCrashReports() {
    if (!services_.settings) return;
    std::optional<std::chrono::system_clock::time_point> newest;
    for (const auto& record : crashReportCandidates())
        if (!newest || record.modified > *newest) newest = record.modified;
    const auto stored = services_.settings->value(crashSeenKey);
    const double* seen = stored ? stored->asReal() : nullptr;
    // A missing value, one that is not a real number, and NaN or infinity are treated like a first
    // launch: the present time is stored and no notice is raised.
    if (!seen || !std::isfinite(*seen)) {
        (void)services_.settings->set(crashSeenKey, secondsSince1970(services_.now()));
        return;
    }
    // A record exactly as old as the stored time counts as seen.
    if (!newest || secondsSince1970(*newest) <= *seen) return;
    // crashSeenKey is left alone here; only dismissing moves it on, so a notice that was not
    // dismissed comes back at the next launch.
    if (services_.setCrashNotice) services_.setCrashNotice(newest);
    const std::time_t when = std::chrono::system_clock::to_time_t(*newest);
    // The log entry is in UTC and says so with its Z, unlike the report name, which uses local
    // time.
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    log("crash_report_found",
        {{"modified",
          fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec)}});
}

// Stores the present time, not that of the announced record, so everything written up to now
// counts as seen.
void SupportReportFlow::dismissCrashNotice() {
    if (services_.setCrashNotice) services_.setCrashNotice(std::nullopt);
    if (services_.settings)
        (void)services_.settings->set(crashSeenKey, secondsSince1970(services_.now()));
}

}  // namespace duvela
