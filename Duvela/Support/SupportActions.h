// The smaller support actions of the panel: the facts the connection checks read, the leftover
// installer image (found at launch, ejected from the banner), the release notes of the version the
// application was updated to, and the run log shown in the file manager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Duvela/Model/ConnectionFacts.h"
#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Support/SupportPaths.h"
#include "DuvelaMacCore/Checks/InstallerVolumeCheck.h"
#include "DuvelaMacCore/Checks/MacConnectionChecks.h"
#include "Platform/Opener/Opener.h"
#include "Platform/Runtime/Queue.h"
#include "Platform/Volumes/VolumeEjector.h"
#include "Platform/Volumes/VolumeReader.h"

namespace duvela {

// The site base, "release-notes/#v" and the version percent-encoded; none when the result is not
// a web address.
std::optional<std::string> releaseNotesURL(const std::string& siteURL, const std::string& version);

// Opens the release notes; false when nothing was opened.
bool openReleaseNotes(platform::Opener& opener, const std::string& siteURL,
                      const std::string& version);
// What the pane may say of a file the file manager was asked to show, from its answer.
ReportState::Shown shownBy(const std::expected<void, platform::OpenerError>& answer);
// Takes in the answer to a press that asked the file manager to show `file`, in place of what the
// pane said of an earlier one: for the ready report (without a mail) what its block says of the
// showing, so the pane says one thing; for another file (a saved copy) its folder where nothing
// could show it. With no answer nothing is said: the file manager may yet show it.
void noteFileShown(MacAppModel& model, const std::filesystem::path& file,
                   ReportState::Shown answer);

// Shows the file the run log writes, or the logs folder without a run log; when nothing could
// show it, answers the folder to name instead (not when the file manager has not answered: it may
// yet show it).
std::optional<std::filesystem::path> revealRunLog(platform::Opener& opener, const RunLogger* logger,
                                                  const SupportPaths& paths);

class InstallerVolumeFlow : public std::enable_shared_from_this<InstallerVolumeFlow> {
  public:
    using Candidate = InstallerVolumeCheck::Candidate;

    struct Services {
        std::shared_ptr<platform::MainQueue> main;
        std::shared_ptr<platform::Queue> work;
        std::shared_ptr<RunLogger> logger;
        std::shared_ptr<platform::VolumeReader> reader;
        std::shared_ptr<platform::VolumeEjector> ejector;
        std::string bundlePath;
        // Whether the copy at this path is intact and signed by the application's key.
        std::function<bool(const std::string&)> sameSigner;
        std::function<std::optional<Candidate>()> installerVolume;
        std::function<void(std::optional<Candidate>)> setInstallerVolume;
        std::function<void(std::optional<std::string>)> setEjectError;
    };

    static std::shared_ptr<InstallerVolumeFlow> make(Services services);
    static std::string ejectErrorText(const Candidate& candidate);

    void findInstallerVolume();
    void ejectInstallerVolume();

  private:
    explicit InstallerVolumeFlow(Services services) : services_(std::move(services)) {}
    bool stillCurrent(const Candidate& candidate) const;
    void log(std::string_view event, LogFields fields = {});

    Services services_;
};

}  // namespace duvela
