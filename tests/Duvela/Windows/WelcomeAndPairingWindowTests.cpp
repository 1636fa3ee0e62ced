// The welcome, Add-iPhone, reopen and install-code windows as widgets: pictures of every state
// from the demo scenes (build folder), no text cut, the codes read back with zbarimg, and the
// window lifetimes (one window of each kind, the welcome's wait, the panel's host).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QTest>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Model/DemoData.h"
#include "Duvela/Panel/Core/PanelDispatcher.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Windows/DragTryWindow.h"
#include "Duvela/Windows/FirstConnectPanel.h"
#include "Duvela/Windows/InstallQR.h"
#include "Duvela/Windows/InstallQRModel.h"
#include "Duvela/Windows/QtShellWindows.h"
#include "DuvelaProtocol/PairingTicket.h"
#include "DuvelaUI/Widgets/Announcer.h"
#include "DuvelaUI/Widgets/PairHeroWidget.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/support/qt/ReaderWalk.h"

namespace duvela::windows {
namespace {

// Serves both as the text the fake flow draws into its code and as the value the decode checks
// expect, so a picture read back must match it character for character.
std::string demoTicketURL() {
    const PairingTicket ticket(std::string(DemoData::pairingID()), "MacBook Pro",
                               DemoData::pairingToken(), {"192.168.1.20"}, 47124);
    return ticket.url();
}

// The flow's side as a demo shows it, recording what the windows ask for; the screens change the
// model as the flow would.
struct FakeFlow {
    // Requests in the order they were made. Opening and closing a screen add the viewer after a
    // space, as in "open window"; the others are a bare word, so tests compare or count whole
    // strings.
    std::vector<std::string> calls;
    // Read when qrShown is called, not when the operations are built, so a case can still flip it
    // after the rig exists.
    bool hidden = false;

    // The callbacks capture this flow by address, so it must stay where it is and outlive whatever
    // holds the operations.
    PairingOperations operations(const std::shared_ptr<MacAppModel>& model,
                                 const std::shared_ptr<platform::ManualMainQueue>& main) {
        PairingOperations ops;
        // Held weakly so that the callbacks do not keep the model alive. After the model is gone,
        // an open or close is still recorded but changes nothing.
        std::weak_ptr<MacAppModel> weak = model;
        ops.openScreen = [this, weak](const std::string& viewer) {
            calls.push_back("open " + viewer);
            if (auto m = weak.lock()) {
                // A copy is edited and put back with set, so the model sees the new screens as one
                // change of the field.
                auto screens = m->state().pairingScreens;
                (void)screens.open(viewer);
                m->set(&ModelState::pairingScreens, screens);
            }
        };
        ops.closeScreen = [this, weak](const std::string& viewer) {
            calls.push_back("close " + viewer);
            if (auto m = weak.lock()) {
                auto screens = m->state().pairingScreens;
                (void)screens.close(viewer);
                m->set(&ModelState::pairingScreens, screens);
            }
        };
        // These three are recorded and have no other effect: a reveal does not clear `hidden` or
        // touch the model, so a test that needs the code shown or hidden sets that itself.
        ops.reveal = [this] { calls.push_back("reveal"); };
        ops.hide = [this] { calls.push_back("hide"); };
        ops.restart = [this] { calls.push_back("restart"); };
        ops.qrShown = [this] { return !hidden; };
        // Cases that need a flow without a URL replace this callback in the rig's actions before
        // they build the view.
        ops.hasURL = [] { return true; };
        ops.hostsLackIPv4 = [] { return false; };
        ops.image = [](double points) { return PairingQRImage::make(demoTicketURL(), points); };
        // Time is the manual queue's, so a countdown moves when the test advances the queue and a
        // picture does not depend on how fast the test runs.
        ops.continuousNowNs = [main] { return main->nowNs(); };
        return ops;
    }
};

// Holds the model, clock, fake flow and actions for one view. Its callbacks point back into it, so
// it must not be moved, and a view built from it is declared after it in order to be destroyed
// first.
struct Rig {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<MacAppModel> model;
    FakeFlow flow;
    WindowActions actions;
    std::vector<std::string> sites;

    // `scene` none: an ordinary run's model (no engine starts).
    explicit Rig(std::optional<std::string> scene) {
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        // Fixed answers for the permissions and the power state keep the pictures independent of
        // the settings of the machine that runs the tests.
        services.system.loginItemStatus = [] { return LoginItemStatus::notRegistered; };
        services.system.mayPostEvents = [] { return false; };
        services.system.accessibilityTrusted = [] { return false; };
        services.system.lowPowerMode = [] { return false; };
        // The services are moved away here; the rig keeps its own pointer to the queue, because
        // the tests advance the clock through it.
        model = MacAppModel::make(std::move(services), scene);
        if (scene) DemoScenes::apply(*scene, *model);
        // Runs what building the model and applying the scene queued, so that a view starts from a
        // settled state.
        main->runUntilIdle();
        // "pairing-large-hidden" starts with the code hidden; "pairing-large" and a run without a
        // scene start with it shown.
        flow.hidden = scene && scene->ends_with("-hidden");
        actions.pairing = flow.operations(model, main);
        actions.openSitePath = [this](const std::string& path) { sites.push_back(path); };
        actions.reduceMotion = true;
    }
    // A connection is noticed as a change of phase, so a test that needs a second one switches the
    // stream off and on again. The peer is used for the streaming phase alone.
    void stream(bool on) {
        ReceiverPeer peer;
        peer.clientName = "iPhone Duo";
        model->set(&ModelState::phase,
                   on ? ModelState::Phase::streaming(peer) : ModelState::Phase::listening());
    }
};

// Texts claim their full height once they know their width: settle in a few rounds.
void settle(QWidget& widget) {
    // Must come before any check: expectNothingCut and buttonNamed skip invisible widgets, so on a
    // widget never shown the first would pass without looking at anything.
    widget.show();
    for (int round = 0; round < 3; ++round) {
        // Pending layout work runs before the size is taken from it. A new width can change the
        // height of wrapped text, which the next round then picks up.
        QCoreApplication::processEvents();
        widget.adjustSize();
    }
}

// Used for both writing and reading, so decode needs an earlier save under the same name.
QString picturePath(const std::string& name) {
    return QString(DUVELA_WINDOWS_PICTURES_DIR "/") + QString::fromStdString(name) + ".png";
}

void save(QWidget& widget, const std::string& name) {
    QDir().mkpath(DUVELA_WINDOWS_PICTURES_DIR);
    // Twice the pixels with a ratio of 2 keeps the widget's own coordinates: a widget of 300 by
    // 200 becomes a picture of 600 by 400 with sharp text and code edges.
    QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    // A new QImage holds uninitialised memory, which would show through wherever the widget paints
    // nothing or paints translucently.
    image.fill(Qt::black);
    widget.render(&image);
    // A failed ASSERT leaves this helper but not the calling test: the failure is recorded and the
    // test goes on with its next check.
    ASSERT_TRUE(image.save(picturePath(name)));
}

// Every shown one-line label fits its width, every wrapped text its height, and nothing sticks
// out of the window on the right.
void expectNothingCut(const QWidget& root, const std::string& name) {
    // The search goes through all levels of children, so labels inside scroll areas are measured
    // as well.
    for (const auto* label : root.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        // A wrapped label is judged by the height its text needs at the width it really got. A
        // one-line label is judged by its text's advance, with one pixel allowed for rounding: 101
        // pixels of text pass in a label 100 wide.
        if (label->wordWrap())
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << name << ": " << label->text().toStdString();
        else
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width() + 1)
                << name << ": " << label->text().toStdString();
        // The right edge is converted to the root's coordinates first: a label 80 wide starting at
        // x 240 ends at 320 and just fits a root 320 wide. The bottom is not checked, since
        // scrolled content may reach below the window.
        EXPECT_LE(label->mapTo(&root, QPoint(label->width(), 0)).x(), root.width())
            << name << ": " << label->text().toStdString();
    }
    // Phrase texts are measured like wrapped labels, by the height they need at their present
    // width.
    for (const auto* text : root.findChildren<ui::PhraseTextWidget*>()) {
        if (!text->isVisible()) continue;
        EXPECT_GE(text->height(), text->heightForWidth(text->width()))
            << name << ": " << text->plainText().toStdString();
        EXPECT_LE(text->mapTo(&root, QPoint(text->width(), 0)).x(), root.width())
            << name << ": " << text->plainText().toStdString();
    }
}

// What zbarimg reads in a picture: one line per code, without its type.
std::vector<std::string> decode(const std::string& name) {
    // Needs zbarimg on the search path. If it cannot be started or takes over 30 seconds the
    // result is empty, which fails the callers' comparison with one expected code.
    QProcess zbar;
    zbar.start("zbarimg", {"--quiet", "--raw", picturePath(name)});
    if (!zbar.waitForFinished(30'000)) return {};
    std::vector<std::string> codes;
    // The output ends with a line break, so splitting "a\n" gives "a" and an empty part, which is
    // dropped.
    for (const auto& line : QString::fromUtf8(zbar.readAllStandardOutput()).split('\n'))
        if (!line.isEmpty()) codes.push_back(line.toStdString());
    return codes;
}

// A reader's walk of the window: each part once, as what it is, its drawn symbols passed over.
void expectReadOnce(QWidget& root, const std::string& name) {
    // The tree is read once and used for both the check and the message, so a failure prints
    // exactly what was judged.
    const auto read = testing::readTree(root);
    EXPECT_EQ(testing::readerFaults(read), std::vector<std::string>{}) << name << "\n"
                                                                       << testing::readOut(read);
}

// Finds a visible button by its exact accessible name, the one a screen reader would use. Gives
// null when none matches, so check the result before using it where the button may be absent.
QAbstractButton* buttonNamed(const QWidget& root, const QString& name) {
    for (auto* button : root.findChildren<QAbstractButton*>())
        if (button->isVisible() && button->accessibleName() == name) return button;
    return nullptr;
}

TEST(WindowPictures, WelcomeInEachState) {
    // One row per picture. `then` changes the model after the scene is applied and before the view
    // is built; `screenHeight` left empty sets no demo height; `primary` is the accessible name
    // expected on the main button.
    struct Case {
        std::string scene;
        std::string picture;
        std::optional<double> screenHeight;
        std::function<void(Rig&)> then;
        std::string primary;
    };
    const auto nothing = [](Rig&) {};
    const std::vector<Case> cases = {
        {"welcome", "welcome-not-asked", std::nullopt, nothing, "画面収録を許可する"},
        {"welcome-requested", "welcome-asked", std::nullopt, nothing, "確かめ直す"},
        {"welcome-granted", "welcome-ready", std::nullopt, nothing, "iPhone を登録"},
        {"welcome-wired", "welcome-ready-wired", std::nullopt, nothing, "iPhone を登録"},
        {"welcome-connected", "welcome-connected", std::nullopt, nothing, "閉じる"},
        {"welcome-connected-misplaced", "welcome-connected-misplaced", std::nullopt, nothing,
         "閉じる"},
        {"welcome-connected", "welcome-login-suggestion", std::nullopt,
         [](Rig& r) { r.model->set(&ModelState::loginSuggestionDismissed, false); }, "閉じる"},
        {"welcome-granted", "welcome-firewall-blocked", std::nullopt,
         [](Rig& r) {
             // The firewall state is laid over the granted scene, and the main button must still
             // offer the same action as without it.
             r.model->set(&ModelState::accepting, true);
             r.model->set(&ModelState::firewall, FirewallState{true, false, true});
         },
         "iPhone を登録"},
        {"welcome", "welcome-700", 700.0, nothing, "画面収録を許可する"},
    };
    for (const auto& c : cases) {
        // A fresh rig per case keeps one case's model changes out of the next picture.
        Rig rig(c.scene);
        c.then(rig);
        // Set before the view is built, so that its first layout already knows the screen height.
        rig.actions.demoScreenHeight = c.screenHeight;
        WelcomeView view(
            rig.model, rig.actions, [] {}, nullptr);
        settle(view);
        save(view, c.picture);
        expectNothingCut(view, c.picture);
        EXPECT_EQ(
            view.findChild<QAbstractButton*>("welcomePrimary")->accessibleName().toStdString(),
            c.primary)
            << c.picture;
        // The view's own description says whether the picture belongs here, and the widget must
        // exist exactly when it does. The table therefore needs no column for it.
        EXPECT_EQ(view.findChild<QWidget*>("hero") != nullptr, view.shown().showsHero) << c.picture;
        expectReadOnce(view, c.picture);
    }
}

// On a short screen the picture gives way and the upper part scrolls; the buttons stay in view.
TEST(WindowPictures, WelcomeOnAShortScreenScrolls) {
    Rig rig(std::string("welcome"));
    rig.actions.demoScreenHeight = 700;
    WelcomeView view(
        rig.model, rig.actions, [] {}, nullptr);
    settle(view);
    EXPECT_EQ(view.findChild<QWidget*>("hero"), nullptr);
    const auto* bottom = view.findChild<QWidget*>("welcomeBottom");
    // The upper part gets what the buttons leave over: with a bottom 100 high, it may be at most
    // 700 - 116 - 100 = 484 high.
    EXPECT_LE(view.upperArea()->height(), 700 - 116 - bottom->height());
    // Works out to 632: 700 less 40 and 76, the same 116 as above, plus 48.
    EXPECT_LE(view.height(), 700 - 40 - 76 + 24 * 2);

    // The counterpart without a screen height: the picture is there, and the upper area is exactly
    // as high as its content, so there is nothing to scroll.
    Rig tall(std::string("welcome"));
    WelcomeView roomy(
        tall.model, tall.actions, [] {}, nullptr);
    settle(roomy);
    EXPECT_NE(roomy.findChild<QWidget*>("hero"), nullptr);
    EXPECT_EQ(roomy.upperArea()->height(), roomy.upperArea()->widget()->height());
}

TEST(WindowPictures, InstallPopoverShowsOnlyTheDownloadPage) {
    InstallQRPopover popover({"ja"});
    settle(popover);
    save(popover, "install-qr-popover");
    expectNothingCut(popover, "install-qr-popover");
    EXPECT_EQ(popover.width(), InstallQRPopover::popoverWidth);
    // Comparing the whole list also proves that the picture holds no second code beside the
    // download page's.
    EXPECT_EQ(decode("install-qr-popover"), std::vector<std::string>{*installPageAddress({"ja"})});

    // The demo scene opens it half a second after the button shows; the button closes it again.
    Rig rig(std::string("welcome-install-qr"));
    WelcomeView view(
        rig.model, rig.actions, [] {}, nullptr);
    settle(view);
    auto* button = view.installButton();
    EXPECT_FALSE(button->shown());
    // The manual clock counts nanoseconds, so this is the half second. The check before it proves
    // that the popover does not open at once.
    rig.main->advance(500'000'000);
    EXPECT_TRUE(button->shown());
    // Stops the test here, because the lines below use the popover.
    ASSERT_NE(button->popover(), nullptr);
    EXPECT_TRUE(button->popover()->isVisible());
    // Under the button, the arrow pointing up at the middle of its bottom edge.
    EXPECT_EQ(button->popover()->side(), ui::PopoverEdge::bottom);
    // Both points are compared on the screen, since button and popover have separate coordinates.
    // For a button 100 wide and 30 high, the tip lies at x 50 and at y 30 plus the gap, measured
    // from the button's corner.
    EXPECT_EQ(
        button->popover()->mapToGlobal(button->popover()->arrowTip()),
        button->mapToGlobal(QPoint(button->width() / 2, button->height() + ui::Popover::gap)));
    save(*button->popover(), "install-qr-popover-open");
    button->click();
    EXPECT_FALSE(button->shown());
    // Opened again so that the model change below meets an open popover.
    button->click();
    EXPECT_TRUE(button->shown());
    // A change the welcome does not show leaves the open popover alone.
    rig.model->set(&ModelState::lingerSeconds, 45.0);
    // The same button object means that the view was not rebuilt; a new button would have taken
    // the open popover away.
    EXPECT_EQ(view.installButton(), button);
    EXPECT_TRUE(button->shown());
}

TEST(WindowPictures, AddIPhoneWindowInEachState) {
    struct Case {
        std::optional<std::string> scene;
        std::string picture;
        std::function<void(Rig&)> then;
        AddIPhoneState state;
    };
    // Makes a case step that puts a pairing in the given progress into the model. The progress is
    // captured by value because the returned step runs long after this call has ended.
    const auto watch = [](PairingProgress progress) {
        return [progress](Rig& r) {
            PairingWatch w;
            w.deviceID = "new-phone";
            w.progress = progress;
            r.model->set(&ModelState::pairingWatch, std::optional(w));
        };
    };
    const auto nothing = [](Rig&) {};
    const std::string large = "pairing-large";
    // The phone that already has the stream. The cases copy it, so the same peer appears both in
    // the note beside the code and in the busy result.
    ReceiverPeer holder;
    holder.clientName = "Kaito の iPhone";
    const std::vector<Case> cases = {
        {large, "add-iphone-qr", nothing, AddIPhoneState::qrShown},
        {large, "add-iphone-qr-countdown",
         [](Rig& r) {
             auto screens = r.model->state().pairingScreens;
             // Twelve seconds from the rig's clock, which stands still while the picture is taken.
             // A running countdown is still the qrShown state.
             screens.hideAt = r.main->nowNs() + 12'000'000'000;
             r.model->set(&ModelState::pairingScreens, screens);
         },
         AddIPhoneState::qrShown},
        {large, "add-iphone-busy-note",
         [holder](Rig& r) {
             r.model->set(&ModelState::phase, ModelState::Phase::streaming(holder));
         },
         AddIPhoneState::qrShown},
        {"pairing-large-hidden", "add-iphone-hidden", nothing, AddIPhoneState::qrHidden},
        {large, "add-iphone-accepting-off",
         [](Rig& r) { r.model->set(&ModelState::accepting, false); }, AddIPhoneState::acceptingOff},
        {std::nullopt, "add-iphone-no-address",
         [](Rig& r) { r.model->set(&ModelState::accepting, true); }, AddIPhoneState::noAddress},
        {large, "add-iphone-expired",
         [](Rig& r) {
             auto screens = r.model->state().pairingScreens;
             // The fake flow still answers that it shows a code and has a URL, so this case proves
             // that expiry wins over both.
             screens.expired = true;
             r.model->set(&ModelState::pairingScreens, screens);
         },
         AddIPhoneState::expired},
        {large, "add-iphone-unavailable",
         [](Rig& r) {
             r.flow.hidden = true;
             r.actions.pairing.hasURL = [] { return false; };
             // This flag is all that separates the case from the preparing one below; the hidden
             // code and the absent URL are the same in both.
             r.model->set(&ModelState::pairingUnavailable, true);
         },
         AddIPhoneState::unavailable},
        {large, "add-iphone-preparing",
         [](Rig& r) {
             r.flow.hidden = true;
             r.actions.pairing.hasURL = [] { return false; };
         },
         AddIPhoneState::preparing},
        {large, "add-iphone-registered", watch(PairingProgress::registered("iPhone Duo")),
         AddIPhoneState::progress},
        {large, "add-iphone-progress-preparing", watch(PairingProgress::preparing("iPhone Duo")),
         AddIPhoneState::progress},
        {large, "add-iphone-connected", watch(PairingProgress::connected("iPhone Duo")),
         AddIPhoneState::progress},
        {large, "add-iphone-stalled", watch(PairingProgress::stalled("iPhone Duo")),
         AddIPhoneState::progress},
        {large, "add-iphone-stalled-blocked",
         [watch](Rig& r) {
             watch(PairingProgress::stalled("iPhone Duo"))(r);
             // A firewall block changes what the stalled window looks like but not its state,
             // which stays progress.
             r.model->set(&ModelState::firewall, FirewallState{true, true, std::nullopt});
         },
         AddIPhoneState::progress},
        {large, "add-iphone-failed",
         watch(PairingProgress::failed(
             "iPhone Duo", EngineFailure{EngineFailure::Kind::display,
                                         "仮想ディスプレイの解像度が決まりませんでした"})),
         AddIPhoneState::progress},
        {large, "add-iphone-busy",
         [watch, holder](Rig& r) {
             // The streaming phase alone leaves the code up, as in the busy-note case; with the
             // watch added, the window must turn to progress.
             r.model->set(&ModelState::phase, ModelState::Phase::streaming(holder));
             watch(PairingProgress::busy("iPhone Duo", "iPhone"))(r);
         },
         AddIPhoneState::progress},
        {large, "add-iphone-declined", watch(PairingProgress::declinedWhileBusy("iPhone Duo")),
         AddIPhoneState::progress},
    };
    for (const auto& c : cases) {
        Rig rig(c.scene);
        // Without a scene, the name is set by hand so that the picture does not vary with the
        // machine.
        if (!c.scene) rig.model->set(&ModelState::computerName, std::string("MacBook Pro"));
        // Must run before the view is built, because some steps replace callbacks in the rig's
        // actions.
        c.then(rig);
        LargePairingView view(rig.model, rig.actions, [] {});
        settle(view);
        EXPECT_EQ(view.shownState(), c.state) << c.picture;
        save(view, c.picture);
        expectNothingCut(view, c.picture);
        expectReadOnce(view, c.picture);
    }
    // Reads the picture saved by the first case of the loop, so it has to come after it.
    EXPECT_EQ(decode("add-iphone-qr"), std::vector<std::string>{demoTicketURL()});
}

// On a short screen the window keeps its whole height within what it is given: the code shrinks,
// no smaller than the pane's, and still reads; what does not fit beyond that scrolls above the
// Mac's name and "閉じる", which stay in view.
TEST(WindowPictures, AddIPhoneWindowFitsTheHeightItIsGiven) {
    // The block bounds are inclusive: equal bounds demand an exact size, while smallest + 1 to
    // full - 1 demands a code that did shrink but not to its limit. An empty height means no
    // limit.
    struct Case {
        std::string picture;
        std::optional<int> height;
        bool blocked;
        int smallestBlock, largestBlock;
        bool scrolls;
    };
    const int full = LargePairingView::fullSquare, smallest = LargePairingView::smallestSquare;
    const std::vector<Case> cases = {
        {"add-iphone-fit-unbounded", std::nullopt, false, full, full, false},
        {"add-iphone-fit-roomy", 1000, false, full, full, false},
        {"add-iphone-fit-short", 600, false, smallest + 1, full - 1, false},
        {"add-iphone-fit-shorter-blocked", 520, true, smallest, smallest, true},
    };
    for (const auto& c : cases) {
        // Adds the picture's name to the failures below, which do not print it themselves.
        SCOPED_TRACE(c.picture);
        Rig rig("pairing-large");
        if (c.blocked)
            rig.model->set(&ModelState::firewall, FirewallState{true, true, std::nullopt});
        LargePairingView view(rig.model, rig.actions, [] {});
        // Given before settling, so that the rounds of adjustSize already work under the limit.
        view.fitHeight(c.height);
        settle(view);
        ASSERT_EQ(view.shownState(), AddIPhoneState::qrShown);
        // Without a limit the height is compared with itself, so the check passes and the row
        // rests on the other checks.
        EXPECT_LE(view.height(), c.height.value_or(view.height()));
        auto* code = view.findChild<QWidget*>("qrBlock");
        auto* body = view.findChild<QScrollArea*>("pairingBody");
        auto* close = buttonNamed(view, "閉じる");
        ASSERT_NE(code, nullptr);
        ASSERT_NE(body, nullptr);
        ASSERT_NE(close, nullptr);
        EXPECT_GE(code->width(), c.smallestBlock);
        EXPECT_LE(code->width(), c.largestBlock);
        // Content taller than its viewport is what makes the body scroll. Comparing with the
        // expected flag also catches a window that scrolls although everything should fit.
        EXPECT_EQ(body->widget()->height() > body->viewport()->height(), c.scrolls);
        // The whole button has to lie inside the window, so one cut off at the lower edge fails
        // too.
        EXPECT_TRUE(view.rect().contains(QRect(close->mapTo(&view, QPoint()), close->size())));
        save(view, c.picture);
        // In a scrolling body the viewport may cut through the code, so the read-back is asked of
        // the windows that show it whole.
        if (!c.scrolls) {
            EXPECT_EQ(decode(c.picture), std::vector<std::string>{demoTicketURL()});
        }
    }
}

TEST(PairingStateViews, CountdownTicksFromTheClockOnlyWhileShown) {
    Rig rig(std::string("pairing-large"));
    auto screens = rig.model->state().pairingScreens;
    // With 16 seconds left the text says 20, and after 1.5 seconds, with 14.5 left, it says 15:
    // both are rounded up to a multiple of five. The offer of another minute appears between these
    // two points.
    screens.hideAt = rig.main->nowNs() + 16'000'000'000;
    rig.model->set(&ModelState::pairingScreens, screens);
    PairingQRCountdown countdown(rig.model, rig.actions.pairing);
    settle(countdown);
    EXPECT_TRUE(countdown.ticking());
    EXPECT_EQ(countdown.text().toStdString(), "あと 20 秒で隠れます");
    EXPECT_FALSE(countdown.offersMinute());
    rig.main->advance(1'500'000'000);
    // Called by hand so that the text follows the advanced clock at once, without waiting for a
    // timer.
    countdown.tick();
    EXPECT_EQ(countdown.text().toStdString(), "あと 15 秒で隠れます");
    EXPECT_TRUE(countdown.offersMinute());
    buttonNamed(countdown, "もう 1 分出す")->click();
    EXPECT_EQ(rig.flow.calls.back(), "reveal");
    // Hiding must stop the ticking, so that a countdown nobody sees does no work.
    countdown.hide();
    EXPECT_FALSE(countdown.ticking());

    // With motion reduced, the spinner stays at angle 0 even when shown. For the moving one, just
    // the fact of turning is checked, as its angle would depend on the moment.
    PairingSpinner still(true);
    settle(still);
    EXPECT_FALSE(still.turning());
    EXPECT_EQ(still.angle(), 0);
    PairingSpinner turning(false);
    settle(turning);
    EXPECT_TRUE(turning.turning());
}

struct ShellRig {
    Rig rig{std::nullopt};
    int finished = 0;
    int willClose = 0;
    // Declared last so that it is destroyed first, while the model, the actions and the counters
    // it may call into still exist.
    std::unique_ptr<QtShellWindows> windows;

    ShellRig() {
        // The factory captures this rig and builds a menu panel when the shell asks for one, so a
        // ShellRig must stay at its address.
        windows = std::make_unique<QtShellWindows>(rig.model, rig.actions, [this] {
            return std::make_unique<panel::MenuPanel>(rig.model, panel::PanelEffects{});
        });
    }
};

// Closed by hand while the wait after the first connection runs, and opened again at once: the
// old wait must not close the new showing.
TEST(QtShellWindows, WelcomeReopenedWithinTheWaitStaysOpen) {
    ShellRig shell;
    shell.rig.model->set(&ModelState::loginSuggestionDismissed, true);
    shell.windows->makeWelcome(
        [&shell] {
            // Counts waits that ran out. A close by hand goes to the other callback, so the two
            // ways of closing can be told apart.
            ++shell.finished;
            shell.windows->closeWelcome();
        },
        [&shell] { ++shell.willClose; });
    shell.windows->raiseWelcome(false);
    EXPECT_TRUE(shell.windows->welcomeVisible());
    shell.rig.stream(true);
    // Half a second into the wait, so the close below comes while it is still running.
    shell.rig.main->advance(500'000'000);
    shell.windows->welcomeWindow()->close();
    EXPECT_EQ(shell.willClose, 1);
    shell.windows->raiseWelcome(false);
    // Far beyond the old wait, 3.5 seconds after the connection. The phase stayed at streaming
    // throughout, so no new wait began and `finished` must still be 0.
    shell.rig.main->advance(3'000'000'000);
    EXPECT_EQ(shell.finished, 0);
    EXPECT_TRUE(shell.windows->welcomeVisible());

    // Left open, a new connection closes it after the wait.
    shell.rig.stream(false);
    // The change from listening to streaming counts as a new connection. 1.6 seconds is enough for
    // its wait to end.
    shell.rig.stream(true);
    shell.rig.main->advance(1'600'000'000);
    EXPECT_EQ(shell.finished, 1);
    EXPECT_FALSE(shell.windows->welcomeVisible());
    // Closing hides the window but keeps it, so it can be raised again.
    EXPECT_TRUE(shell.windows->welcomeExists());
}

TEST(QtShellWindows, ReopenWindowIsOneAndLetsGoOfThePanelWhenClosed) {
    ShellRig shell;
    shell.windows->showReopenWindow();
    QWidget* first = shell.windows->reopenWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(panel::menuPanelWindow(), first);
    shell.windows->showReopenWindow();
    EXPECT_EQ(shell.windows->reopenWindow(), first);
    // Counting the top-level widgets catches a second window that the shell's own pointer would
    // not reveal.
    int reopenWindows = 0;
    for (auto* widget : QApplication::topLevelWidgets())
        reopenWindows += widget->objectName() == "reopenWindow";
    EXPECT_EQ(reopenWindows, 1);

    settle(*first);
    save(*first, "reopen-window");
    expectNothingCut(*first, "reopen-window");

    // Closing gives up the panel's host but not the window: the next show must return the same
    // object and make it the host again.
    first->close();
    EXPECT_EQ(panel::menuPanelWindow(), nullptr);
    shell.windows->showReopenWindow();
    EXPECT_EQ(shell.windows->reopenWindow(), first);
    EXPECT_EQ(panel::menuPanelWindow(), first);
}

TEST(QtShellWindows, AddIPhoneWindowOpensOnceAndEscapeEndsItsScreen) {
    ShellRig shell;
    shell.rig.model->set(&ModelState::accepting, true);
    auto* window = shell.windows->openPairingWindow(nullptr, true);
    ASSERT_NE(window, nullptr);
    // Opening it by the other route finds the window already there; the single "reveal" counted
    // below shows that the second open did not ask for the code again.
    EXPECT_EQ(shell.windows->openPairingBeside(nullptr), window);
    EXPECT_EQ(shell.rig.model->state().pairingScreens.viewers, std::set<std::string>{"window"});
    EXPECT_EQ(std::count(shell.rig.flow.calls.begin(), shell.rig.flow.calls.end(), "reveal"), 1);
    EXPECT_EQ(window->windowTitle().toStdString(), "iPhone を追加");

    // Qt matches window shortcuts in the active window, so the window is made active before the
    // key is sent.
    QApplication::setActiveWindow(window);
    QTest::keyClick(window, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(shell.rig.model->state().pairingScreens.viewers.empty());
    // Escape leaves no pairing window behind, unlike a plain close(), after which the shell keeps
    // it.
    EXPECT_EQ(shell.windows->pairingWindow(), nullptr);
}

}  // namespace
}  // namespace duvela::windows

namespace duvela::windows {
namespace {

// Hiding the code while the pane and the window are both open is said once, by the window; with
// the pane alone, the pane says it.
TEST(PairingStateViews, HidingTheCodeIsAnnouncedOnce) {
    Rig rig(std::nullopt);
    QWidget host;
    ui::Announcer announcer(&host);
    PairingQRHiddenAnnouncement pane(rig.model, true);
    // On the heap so that it can be destroyed halfway, leaving the pane's announcer alone. The
    // flag tells the two apart: true for the pane, false for the window.
    auto window = std::make_unique<PairingQRHiddenAnnouncement>(rig.model, false);
    // The code is set as shown first, because the announcement belongs to the change from shown to
    // hidden.
    const auto showThenHide = [&rig](std::set<std::string> viewers) {
        auto screens = rig.model->state().pairingScreens;
        screens.viewers = std::move(viewers);
        screens.qrShown = true;
        rig.model->set(&ModelState::pairingScreens, screens);
        screens.qrShown = false;
        rig.model->set(&ModelState::pairingScreens, screens);
    };
    showThenHide({"menu", "window"});
    EXPECT_EQ(announcer.posts().size(), 1u);
    window.reset();
    showThenHide({"menu"});
    // Posts add up over the test, so 2 means one more than before.
    EXPECT_EQ(announcer.posts().size(), 2u);
    EXPECT_EQ(announcer.posts().back().text.toStdString(), "QR を隠しました");
}

// Closed by its close box, the window is kept for the next open but says nothing until it shows
// again: one hide is said once, by the pane.
TEST(PairingStateViews, AClosedPairingWindowLeavesTheAnnouncementToThePane) {
    ShellRig shell;
    QWidget host;
    ui::Announcer announcer(&host);
    shell.rig.model->set(&ModelState::accepting, true);
    auto* window = shell.windows->openPairingWindow(nullptr, false);
    window->close();
    // The case depends on the window still existing after its close; a destroyed one would be
    // silent anyway.
    ASSERT_EQ(shell.windows->pairingWindow(), window);
    PairingQRHiddenAnnouncement pane(shell.rig.model, true);
    const auto showThenHide = [&shell] {
        // Here "menu" is added to the viewers already in the model instead of replacing them, so
        // the result also depends on what the window's own open and close left there.
        auto screens = shell.rig.model->state().pairingScreens;
        (void)screens.open("menu");
        screens.qrShown = true;
        shell.rig.model->set(&ModelState::pairingScreens, screens);
        screens.qrShown = false;
        shell.rig.model->set(&ModelState::pairingScreens, screens);
    };
    showThenHide();
    EXPECT_EQ(announcer.posts().size(), 1u);

    // Shown again, the window speaks and the pane keeps quiet.
    EXPECT_EQ(shell.windows->openPairingWindow(nullptr, false), window);
    showThenHide();
    // One post more than before, although the pane and the reopened window both saw the code being
    // hidden.
    EXPECT_EQ(announcer.posts().size(), 2u);
}

// What the accessibility bridge reads: the titles as headings, each read once, and the picture as
// one named element.
TEST(ScreenReaders, TitlesAreHeadingsAndThePictureIsNamed) {
    const auto headings = [](QWidget& root) {
        std::vector<std::string> names;
        QList<QWidget*> all = root.findChildren<QWidget*>();
        // findChildren gives the descendants alone, so the root is added in case it is a heading
        // itself.
        all.push_back(&root);
        for (auto* widget : all) {
            // A widget may have no accessible interface, so the pointer is checked before its
            // state is read.
            auto* element = QAccessible::queryAccessibleInterface(widget);
            if (element && !element->state().invisible && element->role() == QAccessible::Heading)
                names.push_back(element->text(QAccessible::Name).toStdString());
        }
        return names;
    };
    const auto readCount = [](QWidget& root, const std::string& name) {
        int count = 0;
        for (auto* widget : root.findChildren<QWidget*>()) {
            auto* element = QAccessible::queryAccessibleInterface(widget);
            count += element && !element->state().invisible &&
                     element->text(QAccessible::Name).toStdString() == name;
        }
        return count;
    };
    const auto contains = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };

    Rig large(std::string("pairing-large"));
    LargePairingView pairing(large.model, large.actions, [] {});
    settle(pairing);
    EXPECT_TRUE(contains(headings(pairing), "iPhone を追加"));

    Rig welcomeRig(std::string("welcome"));
    WelcomeView welcome(
        welcomeRig.model, welcomeRig.actions, [] {}, nullptr);
    settle(welcome);
    const auto spoken = welcome.findChild<QLabel*>("tagline")->accessibleName().toStdString();
    // An empty name could match a heading that has no name, and the check below would then prove
    // nothing.
    ASSERT_FALSE(spoken.empty());
    EXPECT_TRUE(contains(headings(welcome), spoken));

    auto state = std::make_shared<DragTryState>();
    DragTryView drag(state, PhoneSide::left, nullptr, [] {});
    settle(drag);
    // Comparing the whole list allows exactly one heading; the count after it makes sure that no
    // other widget repeats the same words.
    EXPECT_EQ(headings(drag), std::vector<std::string>{"ここは iPhone に映っている画面です"});
    EXPECT_EQ(readCount(drag, "ここは iPhone に映っている画面です"), 1);
    expectReadOnce(drag, "drag-try");
    state->markDone();
    // Lets the view take up the shared state's change before it is read again.
    QCoreApplication::processEvents();
    EXPECT_EQ(headings(drag), std::vector<std::string>{"できました"});
    expectReadOnce(drag, "drag-try-done");

    for (const auto& [glow, name] : std::vector<std::pair<PairHeroGlow, std::string>>{
             {PairHeroGlow::on, "Mac の画面が iPhone に出ている絵"},
             {PairHeroGlow::dim, "Mac と iPhone の絵"},
             {PairHeroGlow::growing, "Mac と iPhone の絵"}}) {
        ui::PairHeroWidget hero(glow, 150, 44);
        settle(hero);
        auto* element = QAccessible::queryAccessibleInterface(&hero);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->role(), QAccessible::Graphic);
        EXPECT_EQ(element->text(QAccessible::Name).toStdString(), name);
        EXPECT_FALSE(element->state().invisible);
        // With no children, the pieces of the drawing cannot be read out one by one.
        EXPECT_EQ(element->childCount(), 0);
    }
}

// What a screen reader walking the accessibility tree from `root` hears, in order.
std::vector<std::string> heard(QWidget& root) {
    // Collects names parent first, then the children in order: a group "A" holding "1" and "title"
    // gives "A", "1", "title". The order is what the step-number check relies on.
    std::vector<std::string> names;
    const std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* e,
                                                                     int depth) {
        // An invisible element silences everything below it as well. The depth limit ends the walk
        // even if the tree should lead back into itself, and the null check covers a child that
        // cannot be fetched.
        if (!e || depth > 64 || e->state().invisible) return;
        if (const auto name = e->text(QAccessible::Name); !name.isEmpty())
            names.push_back(name.toStdString());
        for (int i = 0; i < e->childCount(); ++i) walk(e->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(&root), 0);
    return names;
}

// The parts drawn of several pieces are read as what they are, once: the big code as a picture,
// the step numbers, the granted mark with its words, the first-connect notice.
TEST(ScreenReaders, DrawnPartsAreReadOnceAsWhatTheyAre) {
    const auto count = [](const std::vector<std::string>& names, const std::string& name) {
        return std::count(names.begin(), names.end(), name);
    };
    Rig large(std::string("pairing-large"));
    LargePairingView pairing(large.model, large.actions, [] {});
    settle(pairing);
    auto* code = pairing.findChild<QWidget*>("qrBlock");
    ASSERT_NE(code, nullptr);
    auto* element = QAccessible::queryAccessibleInterface(code);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::Graphic);
    EXPECT_EQ(element->childCount(), 0);
    // Counted over the whole window, so a caption repeating the picture's name would fail as well.
    EXPECT_EQ(count(heard(pairing), element->text(QAccessible::Name).toStdString()), 1);

    Rig granted(std::string("welcome-granted"));
    WelcomeView welcome(
        granted.model, granted.actions, [] {}, nullptr);
    settle(welcome);
    const auto spoken = heard(welcome);
    EXPECT_EQ(count(spoken, "許可しました"), 1);
    // Each number before its step's title.
    for (const auto& [number, title] : std::vector<std::pair<std::string, std::string>>{
             {"1", "画面収録を許可する"}, {"2", "iPhone に Duvela を入れる"}}) {
        const auto at = std::find(spoken.begin(), spoken.end(), number);
        ASSERT_NE(at, spoken.end()) << number;
        // Makes sure that there is an entry after the number before it is read.
        ASSERT_NE(at + 1, spoken.end()) << number;
        EXPECT_EQ(*(at + 1), title);
    }

    FirstConnectNoticeView notice(PhoneSide::left, false);
    settle(notice);
    // The whole notice gives a single name, so its parts are not read separately.
    EXPECT_EQ(heard(notice).size(), 1u);
}

TEST(QtShellWindows, DemoContentsOfItsScenes) {
    ShellRig shell;
    // The cast checks the type of the content and fails for null too, so one comparison covers
    // both. The content is owned by the temporary and is gone after the statement.
    EXPECT_NE(dynamic_cast<WelcomeView*>(shell.windows->demoContent("welcome-granted").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<LargePairingView*>(shell.windows->demoContent("pairing-large").get()),
              nullptr);
    EXPECT_NE(
        dynamic_cast<LargePairingView*>(shell.windows->demoContent("pairing-large-hidden").get()),
        nullptr);
    EXPECT_NE(dynamic_cast<ReopenMenuView*>(shell.windows->demoContent("reopen-menu").get()),
              nullptr);
    // This scene has no content from the shell, which is reported as null.
    EXPECT_EQ(shell.windows->demoContent("drag-try"), nullptr);
}

}  // namespace
}  // namespace duvela::windows

namespace duvela::windows {
namespace {

// "iPhone を登録" while phones are accepted opens the Add-iPhone window beside the welcome with
// the code revealed, and starts nothing anew.
TEST(QtShellWindows, RegisterOpensThePairingWindowBesideTheWelcome) {
    ShellRig shell;
    shell.rig.model->set(&ModelState::hasScreenCapture, true);
    shell.rig.model->set(&ModelState::accepting, true);
    shell.windows->makeWelcome([] {}, [] {});
    shell.windows->raiseWelcome(false);
    // Taken just before the click, so that a gate changed by raising the welcome is not blamed on
    // the button.
    const auto gateBefore = shell.rig.model->state().acceptGate;
    auto* primary = shell.windows->welcomeWindow()->findChild<QAbstractButton*>("welcomePrimary");
    // Confirms that the permission and accepting flags led to the register button; otherwise the
    // click would test another action.
    ASSERT_EQ(primary->accessibleName().toStdString(), "iPhone を登録");
    primary->click();
    ASSERT_NE(shell.windows->pairingWindow(), nullptr);
    EXPECT_TRUE(shell.windows->pairingWindowVisible());
    EXPECT_EQ(std::count(shell.rig.flow.calls.begin(), shell.rig.flow.calls.end(), "reveal"), 1);
    EXPECT_TRUE(shell.rig.model->state().accepting);
    EXPECT_FALSE(shell.rig.model->state().acceptStartPending);
    // An unchanged gate with no start pending shows that the click left the running acceptance
    // alone.
    EXPECT_EQ(shell.rig.model->state().acceptGate, gateBefore);
}

}  // namespace
}  // namespace duvela::windows
