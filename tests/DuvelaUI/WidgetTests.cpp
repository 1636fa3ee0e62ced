#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <memory>

#include "DuvelaUI/Core/MenuBarIconGeometry.h"
#include "DuvelaUI/Widgets/Announcer.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/DuvelaShareLink.h"
#include "DuvelaUI/Widgets/IllustrationWidgets.h"
#include "DuvelaUI/Widgets/MenuBarIcon.h"
#include "DuvelaUI/Widgets/Motion.h"
#include "DuvelaUI/Widgets/PairHeroWidget.h"
#include "DuvelaUI/Widgets/Popover.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::ui {
namespace {

// The pixel of the icon image at a point given in the icon's own coordinates (y upwards).
QColor iconPixel(const QImage& image, double x, double y) {
    const double scale = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(x * scale),
                            static_cast<int>((MenuBarIconGeometry::height - y) * scale));
}

TEST(MenuBarIcon, LevelsAlphaHoleAndBadge) {
    constexpr double scale = 8;
    const QImage idle = menuBarIconImage(0, false, scale);
    ASSERT_EQ(idle.size(), QSize(176, 128));
    // The stand's middle: filled at the idle alpha, full alpha once active.
    EXPECT_NEAR(iconPixel(idle, 8, 1.7).alphaF(), 0.45, 0.01);
    EXPECT_EQ(iconPixel(menuBarIconImage(1, false, scale), 8, 1.7).alpha(), 255);
    // The screen's outline is stroked, its inside empty.
    EXPECT_NEAR(iconPixel(idle, 1.5, 8).alphaF(), 0.45, 0.01);
    EXPECT_EQ(iconPixel(idle, 8, 8).alpha(), 0);
    // The phone: outlined at levels 0 and 1, filled at 2.
    EXPECT_EQ(iconPixel(menuBarIconImage(1, false, scale), 19, 6).alpha(), 0);
    EXPECT_EQ(iconPixel(menuBarIconImage(2, false, scale), 19, 6).alpha(), 255);
    // Attention: a clear ring around an opaque black dot, even on the idle icon.
    for (int level : {0, 1, 2}) {
        const QImage badge = menuBarIconImage(level, true, scale);
        const QColor dot = iconPixel(badge, 19.5, 13);
        EXPECT_EQ(dot.alpha(), 255) << level;
        EXPECT_EQ(dot.rgb() & 0xFFFFFF, 0u) << level;
        // Between the dot (radius 2.3) and the hole's edge (radius 3.7), where the phone's
        // outline ran: nothing.
        EXPECT_EQ(iconPixel(badge, 19.5 - 3.0, 13).alpha(), 0) << level;
        EXPECT_EQ(iconPixel(badge, 19.5, 13 - 3.0).alpha(), 0) << level;
        // Without attention the phone's outline passes there.
        EXPECT_GT(iconPixel(menuBarIconImage(level, false, scale), 16.5, 10).alpha(), 0) << level;
    }
}

TEST(PairHeroWidget, SeamGrowsFromItsStartUnlessMotionIsReduced) {
    PairHeroWidget hero(PairHeroGlow::off, 150, 44);
    EXPECT_FALSE(hero.seamLineShown());
    EXPECT_EQ(hero.accessibleName(), QStringLiteral("Mac と iPhone の絵"));
    EXPECT_NEAR(hero.fullSeamHeight(), 78.64, 1e-9);

    hero.setGlow(PairHeroGlow::growing);
    EXPECT_TRUE(hero.grown());
    EXPECT_DOUBLE_EQ(hero.seamLineHeight(), 8);
    EXPECT_EQ(hero.growAnimation().state(), QAbstractAnimation::Running);
    EXPECT_EQ(hero.growAnimation().duration(), 900);
    hero.growAnimation().setCurrentTime(900);
    EXPECT_NEAR(hero.seamLineHeight(), 78.64, 1e-9);

    hero.setGlow(PairHeroGlow::on);
    EXPECT_FALSE(hero.grown());
    EXPECT_NEAR(hero.seamLineHeight(), 78.64, 1e-9);
    EXPECT_EQ(hero.accessibleName(), QStringLiteral("Mac の画面が iPhone に出ている絵"));
    // Back to growing starts again from the bottom.
    hero.setGlow(PairHeroGlow::growing);
    EXPECT_DOUBLE_EQ(hero.seamLineHeight(), 8);

    hero.setGlow(PairHeroGlow::dim);
    EXPECT_DOUBLE_EQ(hero.seamLineOpacity(), 0.45);
    EXPECT_EQ(hero.accessibleName(), QStringLiteral("Mac と iPhone の絵"));

    PairHeroWidget still(PairHeroGlow::off, 58, 18);
    still.setReduceMotion(true);
    still.setGlow(PairHeroGlow::growing);
    EXPECT_FALSE(still.grown());
    EXPECT_NEAR(still.seamLineHeight(), 25.08, 1e-9);
}

TEST(PairHeroWidget, ResizesOverAThirdOfASecondUnlessMotionIsReduced) {
    PairHeroWidget hero(PairHeroGlow::on, 150, 44);
    const int wide = hero.sizeHint().width();
    hero.setSizes(118, 35);
    EXPECT_EQ(hero.sizeAnimation().state(), QAbstractAnimation::Running);
    EXPECT_EQ(hero.sizeAnimation().duration(), 300);
    EXPECT_EQ(hero.sizeAnimation().easingCurve().type(), QEasingCurve::OutCubic);
    hero.sizeAnimation().setCurrentTime(0);
    EXPECT_DOUBLE_EQ(hero.macWidth(), 150);
    hero.sizeAnimation().setCurrentTime(150);
    EXPECT_GT(hero.macWidth(), 118);
    EXPECT_LT(hero.macWidth(), 150);
    EXPECT_GT(hero.phoneWidth(), 35);
    EXPECT_LT(hero.phoneWidth(), 44);
    hero.sizeAnimation().setCurrentTime(300);
    EXPECT_DOUBLE_EQ(hero.macWidth(), 118);
    EXPECT_DOUBLE_EQ(hero.phoneWidth(), 35);
    EXPECT_LT(hero.sizeHint().width(), wide);

    // Reduced on a parent: the change lands at once.
    QWidget still;
    setReducesMotion(still, true);
    auto* inside = new PairHeroWidget(PairHeroGlow::on, 150, 44, false, &still);
    inside->setSizes(118, 35);
    EXPECT_NE(inside->sizeAnimation().state(), QAbstractAnimation::Running);
    EXPECT_DOUBLE_EQ(inside->macWidth(), 118);
    EXPECT_DOUBLE_EQ(inside->phoneWidth(), 35);

    // Reduced while it runs: it ends where it was going.
    hero.setSizes(150, 44);
    hero.sizeAnimation().setCurrentTime(100);
    hero.setReduceMotion(true);
    EXPECT_DOUBLE_EQ(hero.macWidth(), 150);
    EXPECT_NE(hero.sizeAnimation().state(), QAbstractAnimation::Running);
}

TEST(Motion, AFoldEasesItsHeightOpenAndShutOrJumpsWithReducedMotion) {
    for (const bool reduced : {false, true}) {
        QWidget window;
        setReducesMotion(window, reduced);
        auto* column = new QVBoxLayout(&window);
        column->addWidget(new QLabel("above"));
        auto* help = new QLabel("help text\nover\nlines");
        help->hide();
        column->addWidget(help);
        window.show();
        QCoreApplication::processEvents();
        const auto fold = [help] {
            return help->findChild<QVariantAnimation*>("disclosure", Qt::FindDirectChildrenOnly);
        };

        disclose(help, true);
        EXPECT_FALSE(help->isHidden()) << reduced;
        if (reduced) {
            EXPECT_EQ(fold(), nullptr);
            EXPECT_EQ(help->maximumHeight(), QWIDGETSIZE_MAX);
        } else {
            ASSERT_NE(fold(), nullptr);
            EXPECT_EQ(fold()->duration(), 150);
            EXPECT_EQ(fold()->easingCurve().type(), QEasingCurve::OutCubic);
            fold()->setCurrentTime(0);
            EXPECT_EQ(help->maximumHeight(), 0);
            fold()->setCurrentTime(75);
            EXPECT_GT(help->maximumHeight(), 0);
            EXPECT_LT(help->maximumHeight(), help->sizeHint().height());
            fold()->setCurrentTime(150);
            EXPECT_EQ(help->maximumHeight(), QWIDGETSIZE_MAX);
        }

        disclose(help, false);
        if (!reduced) {
            ASSERT_NE(fold(), nullptr);
            EXPECT_FALSE(help->isHidden());
            fold()->setCurrentTime(150);
        }
        EXPECT_TRUE(help->isHidden()) << reduced;
        EXPECT_EQ(help->maximumHeight(), QWIDGETSIZE_MAX);
    }
}

TEST(Announcer, RecordsEveryPostAndNamesTheAlert) {
    QWidget host;
    EXPECT_EQ(Announcer::current(), nullptr);
    {
        Announcer announcer(&host);
        announce(QStringLiteral("iPhone を登録しました。"));
        announce(QString(), AnnouncePriority::high);
        EXPECT_EQ(announcer.posts(),
                  (std::vector<Announcer::Post>{
                      {QStringLiteral("iPhone を登録しました。"), AnnouncePriority::normal},
                      {QString(), AnnouncePriority::high}}));
        EXPECT_EQ(announcer.alertLabel()->accessibleName(), QString());
    }
    EXPECT_EQ(Announcer::current(), nullptr);
    announce(QStringLiteral("nobody listens"));
}

TEST(Buttons, OnlyTheDefaultButtonAnswersReturn) {
    for (bool isDefault : {false, true}) {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* button = new MacPrimaryButton(QStringLiteral("iPhone を追加"), isDefault);
        layout->addWidget(button);
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        QSignalSpy clicked(button, &QAbstractButton::clicked);
        QTest::keyClick(&window, Qt::Key_Return);
        EXPECT_EQ(clicked.count(), isDefault ? 1 : 0) << isDefault;
    }
}

TEST(Buttons, SymbolButtonsWithoutASymbolShowTheTitleAlone) {
    MacGlassButton glass(QStringLiteral("iPhone を追加"));
    MacGlassButton withSymbol(QStringLiteral("iPhone を追加"), "qrcode");
    EXPECT_EQ(withSymbol.sizeHint().width() - glass.sizeHint().width(), 11 + 6);
    MacTextButton text(QStringLiteral("やめる"));
    MacTextButton textWithSymbol(QStringLiteral("やめる"), "trash");
    EXPECT_EQ(textWithSymbol.sizeHint().width() - text.sizeHint().width(), 11 + 5);
    EXPECT_GE(glass.sizeHint().height(), 30);
    EXPECT_EQ(withSymbol.accessibleName(), QStringLiteral("iPhone を追加"));
}

TEST(Symbols, EveryNameHasItsOwnDrawingAndUnknownNamesAMark) {
    const auto render = [](std::string_view name) {
        QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paintSymbol(painter, name, QRectF(0, 0, 32, 32), Qt::white);
        return image;
    };
    const QImage unknown = render("no.such.symbol");
    bool anyInk = false;
    for (int y = 0; y < 32 && !anyInk; ++y)
        for (int x = 0; x < 32 && !anyInk; ++x) anyInk = qAlpha(unknown.pixel(x, y)) > 0;
    EXPECT_TRUE(anyInk);
    for (const char* used : {"chevron.backward", "qrcode", "gearshape", "wifi", "personalhotspot",
                             "cable.connector", "antenna.radiowaves.left.and.right", "network",
                             "square.and.arrow.up", "arrow.triangle.2.circlepath", "trash"})
        EXPECT_TRUE(hasSymbol(used)) << used;
    for (std::string_view name : symbolNames()) EXPECT_NE(render(name), unknown) << name;
}

TEST(DuvelaShareLink, SharesTheAddressWithItsSubjectAndMessage) {
    const ShareItem item = shareItem({"en-GB"});
    ASSERT_TRUE(item.link);
    EXPECT_TRUE(item.link->toString().endsWith(QStringLiteral("/en/")));
    EXPECT_EQ(item.subject, QStringLiteral("Duvela"));
    EXPECT_EQ(item.previewTitle, QStringLiteral("Duvela"));
    EXPECT_FALSE(item.message.isEmpty());

    std::vector<ShareItem> shared;
    QWidget* from = nullptr;
    DuvelaShareLink::setHandler([&](const ShareItem& i, QWidget* button) {
        shared.push_back(i);
        from = button;
    });
    auto* label = new QLabel(QStringLiteral("ほかの方法で送る"));
    label->setAccessibleName(label->text());
    DuvelaShareLink link(label);
    link.click();
    DuvelaShareLink::setHandler(nullptr);
    ASSERT_EQ(shared.size(), 1u);
    // The menu of ways opens at the button pressed.
    EXPECT_EQ(from, &link);
    EXPECT_EQ(link.accessibleName(), QStringLiteral("ほかの方法で送る"));
}

}  // namespace
}  // namespace duvela::ui

namespace duvela::ui {
namespace {

TEST(IllustrationWidgets, TakeTheirMeasuredSizeAndReadAsOnePicture) {
    std::unique_ptr<QWidget> wordmark(makeWordmark(22));
    EXPECT_EQ(wordmark->accessibleName(), QStringLiteral("Duvela"));
    std::unique_ptr<QWidget> pair(makePairIllustration(200, 64));
    EXPECT_EQ(pair->sizeHint(), QSize(228 + 14 + 2 + 14 + 64, 137));
    EXPECT_EQ(pair->accessibleName(),
              QStringLiteral("Mac と iPhone が光の継ぎ目でつながっている絵"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(pair.get())->role(), QAccessible::Graphic);
    std::unique_ptr<QWidget> phone(makePhoneIllustration(64, true));
    EXPECT_EQ(phone->sizeHint(), QSize(64, 132));
    EXPECT_TRUE(phone->accessibleName().isEmpty());
}

// The popover lies beyond the asked edge unless only the other side has room, stays on the
// screen, and its arrow keeps pointing at the middle of the control's edge.
TEST(Popover, PlacedBesideItsControlWithTheArrowAtTheEdgesMiddle) {
    const QRect screen(0, 0, 1000, 700);
    const QSize size(269, 300);
    struct Case {
        const char* name;
        QRect anchor;
        PopoverEdge asked;
        bool rightToLeft;
        PopoverEdge side;
        QRect frame;
        int arrowAt;
        QRect window = {};
    };
    using E = PopoverEdge;
    const std::vector<Case> cases = {
        {"below", QRect(400, 100, 120, 24), E::bottom, false, E::bottom, QRect(326, 126, 269, 300),
         134},
        {"no room below", QRect(400, 600, 120, 24), E::bottom, false, E::top,
         QRect(326, 298, 269, 300), 134},
        {"left", QRect(600, 200, 340, 38), E::leading, false, E::leading, QRect(329, 69, 269, 300),
         150},
        {"no room left", QRect(100, 200, 340, 38), E::leading, false, E::trailing,
         QRect(442, 69, 269, 300), 150},
        {"leading is right", QRect(100, 200, 340, 38), E::leading, true, E::leading,
         QRect(442, 69, 269, 300), 150},
        // At the top of the screen the popover slides down; the arrow stays on the control.
        {"slides along", QRect(600, 10, 340, 38), E::leading, false, E::leading,
         QRect(329, 0, 269, 300), 29},
        // Nowhere to go either side: the asked side, kept on the screen.
        {"no room at all", QRect(10, 200, 980, 38), E::leading, false, E::leading,
         QRect(0, 69, 269, 300), 150},
        // A control near a panel's right side: the popover stays over the panel, which the
        // screen's edge would not ask for; the arrow still points at the control.
        {"kept over the window", QRect(520, 100, 60, 20), E::bottom, false, E::bottom,
         QRect(331, 122, 269, 300), 219, QRect(300, 90, 300, 500)},
        // A window narrower than the popover: only the screen bounds it.
        {"window too narrow", QRect(520, 100, 60, 20), E::bottom, false, E::bottom,
         QRect(416, 122, 269, 300), 134, QRect(400, 90, 200, 500)},
    };
    for (const auto& c : cases) {
        const auto placed = placePopover(size, c.anchor, screen, c.asked, c.rightToLeft, c.window);
        EXPECT_EQ(placed.side, c.side) << c.name;
        EXPECT_EQ(placed.frame, c.frame) << c.name;
        EXPECT_EQ(placed.arrowAt, c.arrowAt) << c.name;
    }
}

// The popover follows its state: Escape closes it and the state reads closed; the content is
// made again for the next opening.
TEST(Popover, StateFollowsTheWindow) {
    int made = 0;
    PopoverState state(
        [&made] {
            ++made;
            auto* content = new QLabel("x");
            content->setFixedSize(200, 100);
            return content;
        },
        PopoverEdge::bottom);
    QWidget anchor;
    anchor.setGeometry(200, 100, 80, 24);
    anchor.show();
    state.setShown(true);
    EXPECT_FALSE(state.shown());
    state.setShown(true, &anchor);
    ASSERT_TRUE(state.shown());
    auto* popover = state.popover();
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->size(), QSize(200, 100 + Popover::arrowDepth));
    EXPECT_EQ(popover->mapToGlobal(popover->arrowTip()), QPoint(240, 124 + Popover::gap));
    QTest::keyClick(popover, Qt::Key_Escape);
    EXPECT_FALSE(state.shown());
    state.setShown(true, &anchor);
    EXPECT_TRUE(state.shown());
    EXPECT_EQ(made, 2);
    state.setAnchor(nullptr);
    EXPECT_FALSE(state.shown());
}

}  // namespace
}  // namespace duvela::ui
