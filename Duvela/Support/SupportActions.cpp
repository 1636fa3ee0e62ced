/*
 * Holds the support pane's actions that reach outside the application: opening the release notes,
 * showing files in the file manager, and finding and ejecting the installer's disk image. The
 * opener's answers are reduced to shown, not shown or no answer, and the model keeps a folder only
 * for a definite failure. `InstallerVolumeFlow` reads mounts and ejects on the work queue and
 * touches its services' state on the main queue. Since the candidate can change between those
 * hops, it is compared again before each step that depends on it.
 */
#include "Duvela/Support/SupportActions.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace duvela {

// Builds the address with the version as its fragment, escaping every byte outside the unreserved
// set: "1.0+3" ends in "#v1.0%2B3". The result is empty when the whole is not a web address, which
// `openReleaseNotes` turns into false.
std::optional<std::string> releaseNotesURL(const std::string& siteURL, const std::string& version) {
    std::string url = siteURL + "release-notes/#v";
    // Unsigned, so that a byte of 0x80 or more stays positive and is written as two hex digits.
    for (const unsigned char c : version) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        url += unreserved ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    if (!platform::isWebAddress(url)) return std::nullopt;
    return url;
}

bool openReleaseNotes(platform::Opener& opener, const std::string& siteURL,
                      const std::string& version) {
    const auto url = releaseNotesURL(siteURL, version);
    return url && opener.openURL(*url).has_value();
}

// Keeps a missing answer apart from a refusal: without an answer the file may still have been
// shown, so callers must not report a failure.
ReportState::Shown shownBy(const std::expected<void, platform::OpenerError>& answer) {
    if (answer) return ReportState::Shown::shown;
    return answer.error().kind == platform::OpenerError::Kind::noAnswer
               ? ReportState::Shown::noAnswer
               : ReportState::Shown::notShown;
}

void noteFileShown(MacAppModel& model, const std::filesystem::path& file,
                   ReportState::Shown answer) {
    using Shown = ReportState::Shown;
    // Works on a copy; `ready` points into it, so the change is made before the copy is moved back
    // into the model.
    ReportState report = model.state().reportState;
    auto* ready = std::get_if<ReportState::Ready>(&report.value);
    // The answer belongs to the report only if it is ready, is this very file and its mail has not
    // been opened. Any other case goes to `reportNotShown` below.
    if (ready && ready->url == file && !ready->mailOpened) {
        ready->fileShown = answer;
        model.set(&ModelState::reportState, std::move(report));
        model.set(&ModelState::reportNotShown, std::optional<std::filesystem::path>());
        return;
    }
    // Only a definite failure stores the folder; shown and no answer both clear what an earlier
    // attempt left.
    model.set(&ModelState::reportNotShown,
              answer == Shown::notShown ? std::optional<std::filesystem::path>(file.parent_path())
                                        : std::optional<std::filesystem::path>());
}

// Returns the folder to name to the person when the log could not be shown, and nothing when it
// was shown or no answer came.
std::optional<std::filesystem::path> revealRunLog(platform::Opener& opener, const RunLogger* logger,
                                                  const SupportPaths& paths) {
    const auto place = logger ? logger->currentURL() : paths.logsFolder();
    const auto answer = opener.revealFile(place);
    if (answer || answer.error().kind == platform::OpenerError::Kind::noAnswer) return std::nullopt;
    // With a logger the place is a file, so its folder is returned; without one it already is the
    // logs folder.
    return logger ? place.parent_path() : place;
}

std::shared_ptr<InstallerVolumeFlow> InstallerVolumeFlow::make(Services services) {
    return std::shared_ptr<InstallerVolumeFlow>(new InstallerVolumeFlow(std::move(services)));
}

std::string InstallerVolumeFlow::ejectErrorText(const Candidate& candidate) {
    return "取り出せませんでした。ファイルマネージャーで、ディスクイメージ「" + candidate.name +
           "」を取り出してください。";
}

void InstallerVolumeFlow::log(std::string_view event, LogFields fields) {
    if (services_.logger) services_.logger->log(event, std::move(fields));
}

// Compares the whole candidate with the one stored now, so a replaced or cleared one ends a
// pending step.
bool InstallerVolumeFlow::stillCurrent(const Candidate& candidate) const {
    const auto stored = services_.installerVolume ? services_.installerVolume() : std::nullopt;
    return stored && *stored == candidate;
}

void InstallerVolumeFlow::findInstallerVolume() {
    std::weak_ptr<InstallerVolumeFlow> weak = weak_from_this();
    auto reader = services_.reader;
    auto main = services_.main;
    const std::string bundlePath = InstallerVolumeCheck::standardizedPath(services_.bundlePath);
    auto sameSigner = services_.sameSigner;
    // The work queue gets copies of what it needs and never locks the weak pointer; the object
    // itself is used only back on the main queue.
    services_.work->post([weak, reader, main, bundlePath, sameSigner] {
        std::optional<Candidate> found;
        const auto volumes = InstallerVolumeCheck::volumes(*reader);
        // A cheap first test: without a read-only volume holding the application, the mounts are
        // not read and no signature is checked.
        const bool anyApp = std::any_of(volumes.begin(), volumes.end(),
                                        [](const auto& v) { return v.readOnly && v.hasDuvelaApp; });
        // Only a copy this application's key signed makes an image worth offering to eject.
        if (anyApp)
            found = InstallerVolumeCheck::candidate(
                volumes, InstallerVolumeCheck::mounts(*reader), bundlePath,
                [&](const std::string& path) { return sameSigner && sameSigner(path); });
        main->post([weak, found] {
            auto self = weak.lock();
            // Finding nothing leaves the stored candidate as it was.
            if (!self || !found) return;
            if (self->services_.setInstallerVolume) self->services_.setInstallerVolume(found);
            self->log("installer_volume_found");
        });
    });
}

// Takes four hops: the work queue checks the mount, the main queue compares the candidate, the
// work queue ejects, and the main queue records the result. The path is therefore checked just
// before the eject and not trusted from the earlier search.
void InstallerVolumeFlow::ejectInstallerVolume() {
    const auto candidate = services_.installerVolume ? services_.installerVolume() : std::nullopt;
    if (!candidate) return;
    if (services_.setEjectError) services_.setEjectError(std::nullopt);
    std::weak_ptr<InstallerVolumeFlow> weak = weak_from_this();
    auto reader = services_.reader;
    auto main = services_.main;
    auto work = services_.work;
    auto ejector = services_.ejector;
    work->post([weak, reader, main, work, ejector, candidate = *candidate] {
        const bool mounted =
            InstallerVolumeCheck::isMounted(candidate, InstallerVolumeCheck::mounts(*reader));
        main->post([weak, work, main, ejector, candidate, mounted] {
            auto self = weak.lock();
            // A stale candidate (ejected or replaced meanwhile) is left alone.
            if (!self || !self->stillCurrent(candidate)) return;
            // Already unmounted counts as done: the offer is withdrawn without an error, and the
            // log marks the eject as skipped.
            if (!mounted) {
                self->log("installer_volume_eject", {{"error", nullptr}, {"skipped", true}});
                if (self->services_.setInstallerVolume)
                    self->services_.setInstallerVolume(std::nullopt);
                return;
            }
            work->post([weak, main, ejector, candidate] {
                // An empty value means success. Without an ejector ENOSYS stands in, so the person
                // gets the same advice as after a real failure.
                const auto failure =
                    ejector ? ejector->eject(candidate.volumePath) : std::optional<int>(ENOSYS);
                main->post([weak, candidate, failure] {
                    auto self = weak.lock();
                    if (!self) return;
                    // Logged before the comparison, so the outcome is recorded even when the
                    // candidate has changed and the model is left alone.
                    self->log("installer_volume_eject",
                              {{"error", failure ? JSONValue(*failure) : JSONValue(nullptr)}});
                    if (!self->stillCurrent(candidate)) return;
                    // A failure keeps the candidate stored, so the eject can be tried again; only
                    // success clears it.
                    if (failure) {
                        if (self->services_.setEjectError)
                            self->services_.setEjectError(ejectErrorText(candidate));
                    } else if (self->services_.setInstallerVolume) {
                        self->services_.setInstallerVolume(std::nullopt);
                    }
                });
            });
        });
    });
}

}  // namespace duvela
