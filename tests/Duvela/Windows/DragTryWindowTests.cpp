// The Qt side of the notices, offscreen: what the drag-try window shows before and after, the
// first-connect card on every side, the panel's window flags and its 5 s through the hooks, and
// the window reader's reports. Every content is rendered to a picture (build folder,
// "windows-pictures") for a developer to look at, and checked for cut-off text.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QScreen>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Windows/DragTryWindow.h"
#include "Duvela/Windows/FirstConnectPanel.h"
#include "Duvela/Windows/QtUiHooks.h"
#include "Duvela/Windows/ScreenDirectoryQt.h"
#include "Duvela/Windows/WindowReader.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/Duvela/Windows/ScreenDirectoryFake.h"

namespace duvela::testing {
namespace {

using namespace windows;
// In nanoseconds, the unit in which the manual queue is advanced.
constexpr std::uint64_t second = 1'000'000'000;

// Gives the scene's name to the model and then applies the scene to it. Queued work is run before
// returning, so callers see a settled state.
std::shared_ptr<MacAppModel> demoModel(const std::string& scene,
                                       const std::shared_ptr<platform::ManualMainQueue>& main) {
    MacAppModel::Services services;
    services.main = main;
    services.settings = std::make_shared<platform::MemorySettingsStore>();
    auto model = MacAppModel::make(std::move(services), scene);
    DemoScenes::apply(scene, *model);
    main->runUntilIdle();
    return model;
}

// The texts on screen, in order: labels and phrase texts as a reader sees them.
std::vector<std::string> shownTexts(QWidget& root) {
    std::vector<std::string> texts;
    // Searches the whole tree, not just the direct children. The order follows the widget tree and
    // not the positions on screen.
    for (auto* child : root.findChildren<QWidget*>()) {
        // Asks whether the widget would be visible once root is shown, so the function also works
        // on a window that has not been shown yet.
        if (!child->isVisibleTo(&root)) continue;
        if (auto* label = qobject_cast<QLabel*>(child))
            texts.push_back(label->text().toStdString());
        if (auto* phrase = qobject_cast<ui::PhraseTextWidget*>(child))
            texts.push_back(phrase->plainText().toStdString());
    }
    return texts;
}

// A text is cut off when it needs more room at its present size than it has. Sizes are read as
// they stand, so the layout must have been done before the call.
std::vector<std::string> clippedTexts(QWidget& root) {
    std::vector<std::string> clipped;
    for (auto* phrase : root.findChildren<ui::PhraseTextWidget*>())
        if (phrase->isVisibleTo(&root) &&
            phrase->heightForWidth(phrase->width()) > phrase->height())
            clipped.push_back(phrase->plainText().toStdString());
    for (auto* label : root.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&root)) continue;
        // A wrapping label's height depends on its width. One that does not wrap is measured by
        // its size hint, whose width is compared as well.
        const int needed =
            label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        if (needed > label->height() ||
            (!label->wordWrap() && label->sizeHint().width() > label->width()))
            clipped.push_back(label->text().toStdString());
    }
    return clipped;
}

// Leaves the content shown and laid out, which callers that look at its texts afterwards can build
// on.
void savePicture(QWidget& content, const std::string& name) {
    const QString folder = DUVELA_WINDOWS_PICTURES_DIR;
    QDir().mkpath(folder);
    content.show();
    // Lets the pending layout take place; without it the check for cut-off text would measure
    // sizes from before.
    QApplication::processEvents();
    EXPECT_EQ(clippedTexts(content), std::vector<std::string>{}) << name;
    // Two pictures, at single and double density. Content of 100 by 50 gives 200 by 100 pixels in
    // the second, and the pixel ratio set on the image keeps the painting in the content's own
    // coordinates.
    for (const double scale : {1.0, 2.0}) {
        QImage image(content.size() * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        // A new QImage holds undefined pixels, so it is filled before anything translucent is
        // painted on it.
        image.fill(Qt::darkGray);
        content.render(&image);
        // A failure here leaves this function but not the calling test, which goes on with its
        // next step.
        ASSERT_TRUE(image.save(folder + "/" + QString::fromStdString(name) +
                               (scale == 1.0 ? ".png" : "@2x.png")));
    }
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(DragTryView, BeforeAndAfterAsTheDemoScenesShowThem) {
    auto main = std::make_shared<platform::ManualMainQueue>();
    struct Case {
        std::string scene;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
    };
    // The two scenes exclude each other: the heading of one is listed as absent in the other, so a
    // view that kept its old part would fail.
    const Case cases[] = {
        {"drag-try",
         {"ここは iPhone に映っている画面です", PhraseText::plainText(dragTryTexts::dragBack()),
          PhraseText::plainText(dragTryTexts::fillScreen()), "閉じる"},
         {"できました", "iPhone の文字の大きさ"}},
        {"drag-try-done",
         {"できました", PhraseText::plainText(phoneSideDragHint(PhoneSide::right)),
          "iPhone の文字の大きさ", "iPhone を置く側",
          PhraseText::plainText(dragTryTexts::laterNote()), "閉じる"},
         {"ここは iPhone に映っている画面です"}},
    };
    for (const auto& c : cases) {
        auto model = demoModel(c.scene, main);
        auto content = dragTryDemoContent(c.scene, model);
        ASSERT_TRUE(content) << c.scene;
        EXPECT_EQ(content->width(), DragTryView::viewWidth);
        savePicture(*content, c.scene);
        auto texts = shownTexts(*content);
        // Button texts are not labels, so they are added by their accessible names. Visibility is
        // not asked for here, unlike in shownTexts().
        for (auto* button : content->findChildren<QAbstractButton*>())
            texts.push_back(button->accessibleName().toStdString());
        for (const auto& text : c.shown)
            EXPECT_TRUE(contains(texts, text)) << c.scene << ": " << text;
        for (const auto& text : c.notShown)
            EXPECT_FALSE(contains(texts, text)) << c.scene << ": " << text;
    }
    // Each function knows its own scenes and returns nothing for a name outside them.
    EXPECT_FALSE(dragTryDemoContent("streaming", nullptr));
    EXPECT_FALSE(firstConnectDemoContent("drag-try"));
}

TEST(DragTryView, DoneWithoutAModelShowsOnlyTheHeadingTheHintAndTheCloseRow) {
    auto state = std::make_shared<DragTryState>();
    int closes = 0;
    DragTryView view(state, PhoneSide::left, nullptr, [&] { ++closes; });
    // The view was built while the state was not done, so it has to change over by itself when the
    // state does.
    state->markDone();
    view.show();
    QApplication::processEvents();
    // Compared as a whole list, so a leftover from the first state, or a choice that needs a
    // model, would show up as an extra text.
    EXPECT_EQ(shownTexts(view),
              (std::vector<std::string>{
                  "できました", PhraseText::plainText(phoneSideDragHint(PhoneSide::left))}));
    const auto buttons = view.findChildren<QAbstractButton*>();
    // The close button must be the only one, as the tiles need a model to act on.
    ASSERT_EQ(buttons.size(), 1);
    buttons.front()->click();
    EXPECT_EQ(closes, 1);
}

TEST(DragTryView, ATileChoiceReachesTheModelAndTheTouchNoteFollowsThePhone) {
    auto main = std::make_shared<platform::ManualMainQueue>();
    auto model = demoModel("drag-try-done", main);
    auto live = model->state().live;
    // Set before the view is built, so the touch note is expected from the first showing.
    live.receiverWantsTouch = false;
    model->set(&ModelState::live, live);
    auto state = std::make_shared<DragTryState>();
    state->markDone();
    DragTryView view(state, PhoneSide::right, model, [] {});
    view.show();
    QApplication::processEvents();
    const auto touch = PhraseText::plainText(dragTryTexts::touchLater());
    EXPECT_TRUE(contains(shownTexts(view), touch));

    QAbstractButton* large = nullptr;
    // Finds the tile by its accessible name, which joins the group's title and the size's title,
    // the way a screen reader would announce it.
    for (auto* button : view.findChildren<QAbstractButton*>())
        if (button->accessibleName().toStdString() ==
            "iPhone の文字の大きさ、" + textSizeTitle(TextSizePreference::large))
            large = button;
    ASSERT_TRUE(large);
    large->click();  // rebuilds the content under the click
    // Lets the rebuild finish. The tile that was clicked may be gone by then, so its pointer is
    // not used again.
    QApplication::processEvents();
    EXPECT_EQ(model->state().textSize, TextSizePreference::large);

    live.receiverWantsTouch = true;
    // The view stays open, so it must notice the change in the model and drop the note without
    // being told by the test.
    model->set(&ModelState::live, live);
    QApplication::processEvents();
    EXPECT_FALSE(contains(shownTexts(view), touch));
}

TEST(FirstConnectNotice, TheCardOnEverySideAndWhileTrying) {
    for (const auto side :
         {PhoneSide::left, PhoneSide::right, PhoneSide::above, PhoneSide::below}) {
        FirstConnectPanelWindow panel;
        panel.setContent(side, false);
        // Used in the failure message; the picture's file name is made from the side's number
        // instead.
        const auto name = "first-notice-" + phoneSideLabel(side);
        auto texts = shownTexts(panel);
        EXPECT_EQ(texts, (std::vector<std::string>{"iPhone につながりました",
                                                   PhraseText::plainText(phoneSideDragHint(side))}))
            << name;
        // Rendered from the panel itself: translucent corners on the picture's grey.
        savePicture(panel, "first-notice-side-" + std::to_string(static_cast<int>(side)));
    }
    for (const std::string scene : {"first-notice", "first-notice-try"}) {
        auto content = firstConnectDemoContent(scene);
        ASSERT_TRUE(content);
        savePicture(*content, scene);
        // The detail is the last text on the card, and the demo scenes use the right side. Between
        // the two scenes the flag for trying is what changes the expected text.
        EXPECT_EQ(shownTexts(*content).back(), PhraseText::plainText(firstConnectTexts::detail(
                                                   PhoneSide::right, scene == "first-notice-try")));
    }
}

// The hooks share the screen list with the test, so screens can be taken away while a notice is
// showing. The manual queue decides when the notice's time is up.
struct HooksRig {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<FakeScreenDirectory> screens = std::make_shared<FakeScreenDirectory>();
    std::unique_ptr<QtUiHooks> hooks;
    HooksRig() {
        screens->main = 1;
        screens->list = {screenAt("HOST", 1, 0, 0, 1920, 1080),
                         screenAt("DUVELA-2A", 0x2A, 1920, 0, 800, 600)};
        hooks = std::make_unique<QtUiHooks>(screens, main);
    }
};

TEST(QtUiHooks, TheNoticeTakesNoFocusLetsClicksThroughAndHidesAfterFiveSeconds) {
    HooksRig rig;
    // The answer is the display the notice appeared on: 1, the host beside the phone, and not the
    // phone's own 0x2A.
    EXPECT_EQ(rig.hooks->showFirstConnectNotice(UiHooks::Side::right, false, 0x2A), 1u);
    auto* panel = static_cast<QtFirstConnectPanel*>(rig.hooks->firstConnect().panel())->widget();
    ASSERT_TRUE(panel);
    const auto flags = panel->windowFlags();
    // Together these keep the notice out of the user's way: clicks pass through it, it takes no
    // focus, and it stays above other windows without a frame.
    for (const auto flag : {Qt::WindowTransparentForInput, Qt::WindowDoesNotAcceptFocus,
                            Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint})
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    EXPECT_EQ(panel->windowType(), Qt::Tool);
    EXPECT_TRUE(panel->isVisible());
    // The top right corner of the host's available part: 16 in from the right edge at 1920, and 12
    // below the 24 that are not available, so y is 36.
    EXPECT_EQ(panel->pos(), QPoint(1920 - panel->width() - 16, 24 + 12));
    EXPECT_FALSE(QApplication::activeWindow() == panel);

    rig.main->advance(3 * second);
    // Showing it again after 3 s starts the 5 s anew, so it hides at 8 s and not at 5 s.
    rig.hooks->showFirstConnectNotice(UiHooks::Side::right, true, 0x2A);
    // One nanosecond before the new limit the notice must still be there.
    rig.main->advance(5 * second - 1);
    EXPECT_TRUE(panel->isVisible());
    rig.main->advance(1);
    EXPECT_FALSE(panel->isVisible());
    // No screens at all: shown where it was, and no screen to report.
    const QPoint was = panel->pos();
    // The notice is hidden at this point and was keeps its last position; with no screen to place
    // it on, it must come back exactly there.
    rig.screens->list.clear();
    EXPECT_EQ(rig.hooks->showFirstConnectNotice(UiHooks::Side::left, false, 0x2A), std::nullopt);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->pos(), was);
}

TEST(QtUiHooks, TheDragTryWindowOpensOnThePhoneAndItsCloseButtonClosesIt) {
    HooksRig rig;
    // An ID that belongs to no screen opens nothing, so no display is reported.
    rig.hooks->openDragTryWindow(0x99, UiHooks::Side::right);
    EXPECT_EQ(rig.hooks->dragTryWindowDisplay(), std::nullopt);
    rig.hooks->openDragTryWindow(0x2A, UiHooks::Side::right);
    ASSERT_EQ(rig.hooks->dragTryWindowDisplay(), std::optional<std::uint32_t>(0x2A));
    // A QPointer becomes null when its widget is deleted, which the last check relies on.
    QPointer<DragTryQtWindow> window =
        static_cast<QtDragTryWindow*>(rig.hooks->dragTry().window())->widget();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowType(), Qt::Window);
    EXPECT_EQ(window->width(), DragTryView::viewWidth);
    // Centred on the phone's available part.
    EXPECT_EQ(window->geometry().center().x() / 10, (1920 + 400) / 10);
    // Whole division by ten leaves some play for rounding: a centre from 280 to 289 below the top
    // 24 passes, as 288 / 10 is 28.
    EXPECT_EQ((window->geometry().center().y() - 24) / 10, 288 / 10);

    // Clicking closes the window while the loop still runs over its buttons. That works because
    // the widget is deleted later, by an event, and not within the click.
    for (auto* button : window->findChildren<QAbstractButton*>())
        if (button->accessibleName() == "閉じる") button->click();
    EXPECT_EQ(rig.hooks->dragTryWindowDisplay(), std::nullopt);
    EXPECT_FALSE(window && window->isVisible());
    // No event loop is running here, so the deferred deletion has to be delivered by hand before
    // the pointer can become null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window);
}

TEST(QtScreenDirectory, AScreenGetsTheIdOfItsMonitorElseOfItsPixels) {
    auto* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect g = screen->geometry();
    const PixelRect same{g.x(), g.y(), g.width(), g.height()};
    // Starts where the real screen ends, so its rectangle cannot match that screen.
    const PixelRect elsewhere{g.x() + g.width(), g.y(), 800, 600};
    using Place = QtScreenDirectory::Place;
    struct Case {
        std::string name;
        std::vector<Place> places;
        std::optional<std::uint32_t> id, main;
    };
    // With the same rectangle the ID 6 is taken although the name is OTHER. With the rectangle
    // beside the screen the ID 8 is not, and the screen is left without an ID, as it is when there
    // are no places at all.
    const Case cases[] = {
        {"by pixels", {{6, "OTHER", same, {}, 1, true}}, 6, 6},
        {"neither", {{8, "OTHER", elsewhere, {}, 1, false}}, std::nullopt, std::nullopt},
        {"no map", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        QtScreenDirectory directory([places = c.places] { return places; });
        const auto screens = directory.screens();
        // Fatal, because front() is used on the list next.
        ASSERT_FALSE(screens.empty());
        EXPECT_EQ(screens.front().name, screen->name().toStdString());
        EXPECT_EQ(screens.front().bounds,
                  (RectValue{double(g.x()), double(g.y()), double(g.width()), double(g.height())}));
        EXPECT_EQ(screens.front().displayID, c.id) << c.name;
        EXPECT_EQ(directory.mainDisplayID(), c.main) << c.name;
    }
}

TEST(WindowReader, ReportsEachWindowItEntersAndNoneOnceWhenItLeaves) {
    QWidget first, second;
    auto* backed = new QWidget(&first);
    std::vector<QWidget*> reports;
    // Follows the window that backed is shown in and calls back with it, or with null once it has
    // left.
    auto* reader = new WindowReader(backed, [&](QWidget* w) { reports.push_back(w); });
    first.show();
    // The report must have come by the time show() returns, as no events are processed in between.
    EXPECT_EQ(reports, (std::vector<QWidget*>{&first}));
    first.hide();
    first.hide();
    // The second hide() changes nothing, so null is reported once.
    EXPECT_EQ(reports, (std::vector<QWidget*>{&first, nullptr}));
    first.show();
    second.show();
    // Showing the second window reports nothing, because backed is not in it yet. Changing the
    // parent hides a widget in Qt, which accounts for the null and for the show() needed before
    // the second window is reported.
    backed->setParent(&second);
    backed->show();
    EXPECT_EQ(reports, (std::vector<QWidget*>{&first, nullptr, &first, nullptr, &second}));

    // A new callback is used from the next report on, without a report of its own.
    std::vector<QWidget*> later;
    reader->setOnWindow([&](QWidget* w) { later.push_back(w); });
    EXPECT_TRUE(later.empty());
    // Leaving the second window is reported to the new callback alone: later gets one null, and
    // reports stays at its five entries.
    second.hide();
    EXPECT_EQ(later, (std::vector<QWidget*>{nullptr}));
    EXPECT_EQ(reports.size(), 5u);
}

}  // namespace
}  // namespace duvela::testing
