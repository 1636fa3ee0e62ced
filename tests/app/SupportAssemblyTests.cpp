// The support flows as the application makes them, over a throwaway HOME whose XDG folders lie
// inside it: a report built through the panel's part is a valid zip in the state folder, the
// flows reach the model's fields, the login item is the entry the model reads, and a demo run
// leaves HOME as it found it.
#include "app/SupportAssembly.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "DuvelaCommon/KeychainStore.h"
#include "Platform/Opener/RecordingOpener.h"
#include "Platform/Process/ProcessRunner.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t second = 1'000'000'000;

// HOME and the XDG folders pointed into a fresh folder for the test's length.
class ThrowawayHome {
  public:
    ThrowawayHome() {
        set("HOME", home());
        set("XDG_CONFIG_HOME", home() / "config");
        set("XDG_STATE_HOME", home() / "state");
        set("XDG_CACHE_HOME", home() / "cache");
        set("XDG_DATA_HOME", home() / "data");
    }
    ~ThrowawayHome() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    const fs::path& home() const { return root_.path(); }

    std::vector<fs::path> listing() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(home()))
            found.push_back(fs::relative(entry.path(), home()));
        return found;
    }

  private:
    void set(const std::string& name, const fs::path& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    testing::TemporaryDirectory root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

struct SupportRig {
    ThrowawayHome home;
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::ManualQueue> work =
        std::make_shared<platform::ManualQueue>(main->clock(), "work");
    std::shared_ptr<platform::RecordingOpener> opener =
        std::make_shared<platform::RecordingOpener>();
    std::shared_ptr<MacAppModel> model;
    AssemblyParts parts;
    int quits = 0;

    explicit SupportRig(std::optional<std::string> scene) {
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        services.system.loginItemStatus = [] { return LoginItemStatus::notRegistered; };
        model = MacAppModel::make(std::move(services), scene);
        main->runUntilIdle();

        SupportContext context;
        context.model = model;
        context.main = main;
        context.settings = std::make_shared<platform::MemorySettingsStore>();
        context.demo = scene.has_value();
        if (!scene)
            context.logger = *RunLogger::create(home.home() / "state" / "duvela" / "logs",
                                                "duvela-mac", false, std::nullopt);
        context.program = home.home() / "elsewhere" / "duvela";
        context.quit = [this] { ++quits; };
        context.shuttingDown = [] { return false; };
        context.keychain = std::make_shared<KeychainStore>(
            "app.duvela" + std::string(KeychainStore::pairingServiceSuffix),
            KeychainStore::Accessibility::afterFirstUnlock,
            std::make_shared<platform::MemorySecretBackend>());
        context.opener = opener;
        context.work = work;
        addSupportParts(parts, context);
    }
};

TEST(SupportAssembly, AReportBuiltThroughThePanelsPartIsAValidZipInTheStateFolder) {
    SupportRig rig(std::nullopt);
    ASSERT_TRUE(rig.parts.paths.has_value());
    EXPECT_EQ(rig.parts.paths->stateFolder(), rig.home.home() / "state" / "duvela");
    for (const bool made :
         {rig.parts.report != nullptr, rig.parts.problemMark != nullptr,
          rig.parts.removal != nullptr, rig.parts.updates != nullptr, rig.parts.mover != nullptr,
          rig.parts.installerVolume != nullptr, rig.parts.loginItem != nullptr})
        EXPECT_TRUE(made);
    // A build without an update feed has no update source: the model says it cannot check and
    // the panel shows no update block.
    EXPECT_FALSE(rig.parts.updates->hasDriver());
    EXPECT_FALSE(rig.model->updater().state().canCheck);
    EXPECT_FALSE(makePaneActions(rig.parts).support.checkForUpdates);

    writeFile(rig.parts.paths->crashFolder() / "Duvela-20261216-2100.crash", "fatal signal 11\n");
    rig.parts.report->buildSupportReport(false);
    ASSERT_TRUE(rig.main->pumpUntil(
        [&] {
            return std::holds_alternative<ReportState::Ready>(rig.model->state().reportState.value);
        },
        10 * second));
    const fs::path zip = std::get<ReportState::Ready>(rig.model->state().reportState.value).url;
    EXPECT_EQ(zip.parent_path(), rig.parts.paths->reportsFolder());
    EXPECT_TRUE(zip.string().starts_with(rig.parts.paths->stateFolder().string() + "/"));
    EXPECT_EQ(rig.opener->revealed, std::vector<fs::path>{zip});

    platform::LinuxProcessRunner runner;
    EXPECT_TRUE(runner.run({"/usr/bin/zip", "-T", zip.string()}, {}).exitedCleanly());
    const auto names = runner.run({"/usr/bin/zipinfo", "-1", zip.string()}, {}).output;
    EXPECT_NE(names.find("summary.txt"), std::string::npos) << names;
    EXPECT_NE(names.find("Duvela-20261216-2100.crash"), std::string::npos) << names;
    EXPECT_NE(names.find("duvela-mac-"), std::string::npos) << names;
}

TEST(SupportAssembly, TheFlowsReachTheModelAndTheLoginItemIsTheEntryTheModelReads) {
    SupportRig rig(std::nullopt);

    // No engine: the mark is shown but not sent, and goes after its time.
    rig.parts.problemMark->markProblem();
    EXPECT_TRUE(rig.model->state().problemMarkShown.has_value());
    EXPECT_FALSE(rig.model->state().problemMarkSentToPhone);
    rig.main->advance(ProblemMark::shownNs);
    EXPECT_FALSE(rig.model->state().problemMarkShown.has_value());

    const auto readByModel = ModelSystem::linuxDefaults().loginItemStatus;
    ASSERT_TRUE(rig.parts.loginItem->enable().has_value());
    EXPECT_EQ(readByModel(), LoginItemStatus::enabled);
    EXPECT_TRUE(fs::exists(rig.home.home() / "config" / "autostart" / "duvela.desktop"));
    ASSERT_TRUE(rig.parts.loginItem->disable().has_value());
    EXPECT_EQ(readByModel(), LoginItemStatus::notRegistered);
}

TEST(SupportAssembly, ADemoWritesNothingUnderHome) {
    SupportRig rig(std::string("settings-support"));
    EXPECT_EQ(rig.parts.installerVolume, nullptr);

    rig.parts.report->buildSupportReport(true);
    rig.parts.problemMark->markProblem();
    rig.parts.removal->confirmRemoval();
    rig.parts.mover->moveToApplications();
    ASSERT_TRUE(rig.parts.loginItem->enable().has_value());
    startSupportParts(rig.parts);
    rig.main->advance(60 * second);

    EXPECT_TRUE(std::holds_alternative<ReportState::Ready>(rig.model->state().reportState.value));
    EXPECT_FALSE(rig.parts.removal->removing());
    EXPECT_EQ(rig.quits, 0);
    EXPECT_EQ(rig.home.listing(), std::vector<fs::path>{});
}

}  // namespace
}  // namespace duvela
