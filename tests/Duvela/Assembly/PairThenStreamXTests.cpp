// Pairing then streaming on the real engine under an X server of the test's own, with the model
// and the pairing flow put together as the application does: the pairing pane's code, rendered
// offscreen and read back with zbarimg, pairs the phone simulator; the phone then streams with
// the secret it was granted through the listener that was already running. A support report
// built afterwards, and the run log, carry no token, secret or ticket address in any text form.
// The engine's headers come before Qt's, whose keyword macros they would otherwise meet.
#include "tests/DuvelaMacCore/Engine/EngineXRig.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "Platform/Opener/RecordingOpener.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/DuvelaMacCore/Trust/FakeSecretStore.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/FreePort.h"
#include "tests/support/PairingClient.h"
#include "tests/support/SecretScan.h"

// Qt last.
#include <QApplication>
#include <QImage>

#include "Duvela/Assembly/PairingHookup.h"
#include "Duvela/Assembly/PanelAssembly.h"
#include "Duvela/Support/ReportSummary.h"

namespace duvela::testing {
namespace {

// The keychain in memory, safe to read from the stream server's queue.
class LockedSecretStore final : public PairingSecretStore {
  public:
    std::expected<std::optional<Bytes>, SecretStoreError> load(
        const std::string& account) const override {
        std::lock_guard lock(mutex_);
        return inner_.load(account);
    }
    std::expected<void, SecretStoreError> save(const Bytes& data,
                                               const std::string& account) const override {
        std::lock_guard lock(mutex_);
        return inner_.save(data, account);
    }
    std::int32_t remove(const std::string& account) const override {
        std::lock_guard lock(mutex_);
        return inner_.remove(account);
    }
    std::expected<std::vector<std::string>, SecretStoreError> accounts() const override {
        std::lock_guard lock(mutex_);
        return inner_.accounts();
    }
    std::optional<Bytes> item(const std::string& account) const {
        std::lock_guard lock(mutex_);
        const auto found = inner_.items.find(account);
        return found == inner_.items.end() ? std::nullopt : std::optional(found->second);
    }

  private:
    mutable std::mutex mutex_;
    FakeSecretStore inner_;
};

class PairThenStreamX : public EngineXRig {
  protected:
    void SetUp() override {
        EngineXRig::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        port = freePort();
        ASSERT_NE(port, 0);
        paths = SupportPaths::underHome(home.path());
        std::filesystem::create_directories(paths.logsFolder());
        auto made =
            RunLogger::create(paths.logsFolder(), RunLogger::applicationName, false, std::nullopt);
        ASSERT_TRUE(made);
        runLog = *made;
        store->set("didShowWelcome", platform::SettingValue(true));
        // The keys come from the pairing flow alone.
        options.linkSecrets.clear();
        options.deviceVerifier = nullptr;

        MacAppModel::Services s;
        s.main = main;
        s.settings = store;
        s.acceptPort = port;
        s.screenCaptureGranted = [] { return true; };
        s.makeLogger = [l = runLog] { return l; };
        s.engineOptions = [o = options] { return o; };
        s.makeEngine = engineMaker();
        link = fillPairingServices(s, keychain);
        onMain([&] {
            model = MacAppModel::make(std::move(s), std::nullopt);
            model->set(&ModelState::pairingListenPort, std::uint16_t{0});
            PairingFlow::Services f;
            f.keychain = keychain;
            f.machineFingerprint = [] { return std::optional<std::string>(std::string(64, 'b')); };
            f.windowVisible = [] { return true; };
            flow = PairingFlow::make(model, std::move(f));
            attachPairingFlow(*model, flow, *link);
        });
    }
    void TearDown() override {
        if (model) {
            onMain([&] { flow->stopPairingServer(); });
            onMain([&] { model->stopAccepting(false, "macStopped"); });
            eventually([&] { return onMain([&] { return !model->engineStopping(); }); }, 60s);
            onMain([&] {
                flow.reset();
                model.reset();
            });
        }
        EngineXRig::TearDown();
    }

    // Runs `f` on this thread while the model's main queue waits, so that widgets made here read
    // the model as the application's own thread would; nothing made in `f` outlives it.
    void whileMainWaits(const std::function<void()>& f) {
        std::promise<void> parked;
        std::promise<void> resume;
        auto resumed = resume.get_future().share();
        main->post([&parked, resumed] {
            parked.set_value();
            resumed.wait();
        });
        parked.get_future().wait();
        f();
        resume.set_value();
    }

    // The pairing pane as the panel shows it, rendered at two pixels a point.
    QImage pairingPanePicture() {
        QImage image;
        whileMainWaits([&] {
            AssemblyParts parts;
            parts.model = model;
            parts.pairing = flow;
            auto pane = std::make_unique<panes::PairingPaneWidget>(model, makePaneActions(parts));
            pane->rebuild();
            pane->setFixedWidth(panel::MenuPanel::panelWidth);
            pane->show();
            for (int round = 0; round < 3; ++round) {
                QApplication::processEvents();
                pane->adjustSize();
            }
            image = QImage(pane->size() * 2, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(2);
            image.fill(Qt::black);
            pane->render(&image);
            // Hidden first: the pane stops counting as an open pairing screen.
            pane->hide();
            pane.reset();
            QApplication::processEvents();
        });
        return image;
    }

    std::size_t modelCount(std::string_view event) {
        return testing::logLines(*runLog, event).size();
    }

    testing::TemporaryDirectory home;
    SupportPaths paths;
    std::shared_ptr<RunLogger> runLog;
    std::shared_ptr<platform::SettingsStore> store =
        std::make_shared<platform::MemorySettingsStore>();
    std::shared_ptr<LockedSecretStore> keychain = std::make_shared<LockedSecretStore>();
    std::shared_ptr<PairingLink> link;
    std::shared_ptr<MacAppModel> model;
    std::shared_ptr<PairingFlow> flow;
    std::uint16_t port = 0;
};

TEST_P(PairThenStreamX, ThePaneCodePairsAPhoneThatThenStreamsWithoutAListenerRestart) {
    onMain([&] {
        model->finishLaunching();
        model->cancelPendingAcceptStart();
        model->startAccepting(true, "macStopped");
    });
    ASSERT_TRUE(eventually([&] {
        return onMain([&] { return model->state().accepting && model->engine() != nullptr; });
    }));
    const auto engine = onMain([&] { return model->engine(); });
    // The launch made the pairing identity, and the listener took the flow's keys.
    ASSERT_TRUE(link->keys.has_value());
    EXPECT_FALSE(link->keys->links.empty());

    // A pairing screen with its code shown; the machine's addresses as loopback alone.
    onMain([&] {
        model->set(&ModelState::addresses,
                   std::vector<LocalAddress>{{"lo", "127.0.0.1", 0, LocalAddress::Kind::wired}});
        flow->openPairingScreen(std::string(PairingScreens::windowScreen));
        flow->revealPairingQR();
    });
    ASSERT_TRUE(eventually([&] {
        return onMain([&] {
            return model->state().pairingPort.has_value() &&
                   flow->currentPairingTicket().has_value();
        });
    }));
    onMain([&] {
        model->set(&ModelState::addresses,
                   std::vector<LocalAddress>{{"lo", "127.0.0.1", 0, LocalAddress::Kind::wired}});
    });

    // The code as the pane draws it, read back as a camera would.
    const QImage picture = pairingPanePicture();
    const auto file = (home.path() / "pairing-pane.png").string();
    ASSERT_TRUE(picture.save(QString::fromStdString(file)));
    const auto decoded = commandOutput({"zbarimg", "--raw", "-q", file});
    ASSERT_TRUE(decoded && !decoded->empty());
    std::string url = *decoded;
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    EXPECT_EQ(url, onMain([&] { return flow->currentPairingTicket()->url(); }));
    const auto read = PairingTicket::parse(url);
    ASSERT_TRUE(read);
    // A phone reading the ticket skips a loopback address; this one is on the same machine.
    const PairingTicket ticket(read->macID, read->name, read->token, {"127.0.0.1"}, read->port);

    // The phone pairs with the ticket and asks for a key of its own.
    auto pairing = PairingClient::make(phoneQueue, platform::systemConnectionFactory(),
                                       {.clientName = "Test Phone", .linkKey = true});
    pairing->pair(ticket);
    ASSERT_TRUE(eventually([&] { return pairing->finished(); }, 60s));
    const auto grant = pairing->outcome().grant;
    ASSERT_TRUE(grant);
    EXPECT_TRUE(pairing->outcome().receiptSent);
    ASSERT_TRUE(eventually([&] {
        return onMain([&] {
            return model->state().devices.size() == 1 && model->state().pendingGrants.empty();
        });
    }));
    EXPECT_EQ(keychain->item("device:" + grant->deviceID), grant->deviceSecret);
    EXPECT_EQ(onMain([&] { return model->state().devices.at(0).id; }), grant->deviceID);
    EXPECT_TRUE(onMain([&] { return model->state().newDeviceNotice.has_value(); }));

    // The granted secret opens the running listener: hello, device proof, video path.
    PhoneSimulator::Identity who;
    who.deviceID = grant->deviceID;
    who.linkSecret = grant->deviceSecret;
    who.clientName = "Test Phone";
    auto phone = connectPhone(who, true, port);
    ASSERT_TRUE(phone->observed().streamConfig.has_value());
    EXPECT_EQ(phone->observed().videoState, platform::ConnectionState::ready);
    EXPECT_TRUE(eventually(
        [&] { return onMain([&] { return model->state().phase.is(PhaseKind::streaming); }); }));
    EXPECT_EQ(onMain([&] { return model->engine(); }), engine);
    EXPECT_EQ(modelCount("link_keys_applied"), 0u);
    EXPECT_EQ(modelCount("engine_replaced_stopped"), 0u);

    // Nothing secret reached the run log or a report built from it, in any text form.
    onMain([&] { flow->stopPairingServer(); });
    std::vector<SecretSample> secrets{
        {"token", ticket.token}, {"link secret", grant->deviceSecret}, {"shared key", grant->key}};
    const auto log = fileContents(runLog->currentURL());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(findSecrets(log, secrets), std::vector<std::string>{});
    EXPECT_EQ(log.find(url), std::string::npos);

    auto reportMain = std::make_shared<platform::ManualMainQueue>();
    auto work = std::make_shared<platform::ManualQueue>(reportMain->clock(), "work");
    ReportState state;
    SupportReportFlow::Services r;
    r.main = reportMain;
    r.work = work;
    r.logger = runLog;
    r.paths = paths;
    r.opener = std::make_shared<platform::RecordingOpener>();
    r.reportState = [&] { return state; };
    r.setReportState = [&](ReportState s) { state = std::move(s); };
    r.setReportCopy = [](ReportCopyState) {};
    r.summaryTemplate = [] { return ReportSummary::text(ReportSummary::Facts{}); };
    r.appVersion = "1.4 (140)";
    auto report = SupportReportFlow::make(std::move(r));
    report->buildSupportReport(false);
    reportMain->runUntilIdle();
    const auto* ready = std::get_if<ReportState::Ready>(&state.value);
    ASSERT_NE(ready, nullptr);
    const auto packed = zipText(ready->url.string());
    ASSERT_NE(packed.find("pairing_device_added"), std::string::npos)
        << "the run log is in the report";
    EXPECT_EQ(findSecrets(packed, secrets), std::vector<std::string>{});
    EXPECT_EQ(packed.find(url), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, PairThenStreamX, ::testing::ValuesIn(testing::installedXKinds()),
                         testing::xKindTestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PairThenStreamX);

}  // namespace
}  // namespace duvela::testing
