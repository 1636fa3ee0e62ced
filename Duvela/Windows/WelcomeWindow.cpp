/*
 * Builds the welcome window: a scrolling upper part with the three steps over a fixed bottom part
 * with the main button. `build()` records the screen and the `WelcomeModel` it works from in
 * `builtFor_` and `shown_`, and the parts read their conditions from there. Widgets are not
 * updated in place: a model change or a new screen is compared with those records, and a
 * difference replaces the whole tree. `WelcomeWindow` holds the view, tells the auto close about
 * shows and hides, and rebuilds once it is visible, because only then is its real screen used.
 */
#include "Duvela/Windows/WelcomeWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWindow>

#include "Duvela/Panel/Core/Notices.h"
#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "Duvela/Windows/InstallQR.h"
#include "Duvela/Windows/PairingStateViews.h"
#include "Duvela/Windows/WindowLook.h"
#include "DuvelaUI/Core/JP.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/ContentSwap.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/IllustrationWidgets.h"
#include "DuvelaUI/Widgets/MenuBarIcon.h"
#include "DuvelaUI/Widgets/PairHeroWidget.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"

namespace duvela::windows {

namespace {

using ui::FontWeight;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr int horizontalInset = 30;
// The width left between the two side insets, 60 less than the view. The upper and bottom parts
// are both fixed to it, so their heights can be measured before layout.
constexpr int innerWidth = WelcomeView::contentWidth - 2 * horizontalInset;
constexpr int scrollIndicatorWidth = 10;

// The tagline with its break; the one-line form is what a screen reader says.
constexpr LocalizedKey tagline{"Mac の|画面を、\nとなりの iPhone に。"};
constexpr LocalizedKey taglineSpoken{"Mac の画面を、となりの iPhone に。"};

class StepBadge : public QWidget {
  public:
    explicit StepBadge(int number) : number_(number) {
        setFixedSize(22, 22);
        // The number is only painted, so a screen reader needs it as text.
        ui::readAsOneText(this, QString::number(number));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // 0.1 of 255 is 25.5, cut to an alpha of 25.
        p.setBrush(QColor(255, 255, 255, static_cast<int>(0.1 * 255)));
        p.drawEllipse(QRectF(rect()));
        p.setPen(ui::toQColor(Duvela::text));
        p.setFont(ui::uiFont(12, FontWeight::semibold));
        p.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }

  private:
    int number_;
};

QWidget* doneLabel(const std::string& text) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* mark =
        new panel::SymbolWidget("checkmark", 12, FontWeight::semibold, Duvela::text, QSize(14, 14));
    layout->addWidget(mark);
    layout->addWidget(panel::plainLabel(text, 12, FontWeight::semibold, Duvela::text));
    // The mark and the words are read out as one item rather than two. The row is made without a
    // parent and belongs to whatever layout takes it in.
    ui::readAsOneText(row, qs(text));
    return row;
}

// One numbered row: the badge, the title with its explanation, and the trailing view under the
// texts or at the row's end.
QWidget* stepRow(int number, const std::string& title, const std::optional<std::string>& detail,
                 bool trailingBelow, QWidget* trailing) {
    auto* row = new QWidget;
    row->setObjectName(QString("step%1").arg(number));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(12);
    layout->addWidget(new StepBadge(number), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(panel::plainLabel(title, 13, FontWeight::semibold, Duvela::text));
    // Without a detail the label is left out altogether, so the row gets shorter instead of
    // keeping an empty line.
    if (detail)
        texts->addWidget(
            panel::phraseLabel(*detail, 5, 12, FontWeight::regular, Duvela::secondaryText));
    // `trailing` may be null, which leaves the row with texts only. Both places that use it check
    // for that.
    if (trailingBelow && trailing) {
        texts->addSpacing(5);
        texts->addWidget(trailing, 0, Qt::AlignLeft);
    }
    // The texts take all the spare width, which is what pushes a trailing view to the row's end.
    layout->addLayout(texts, 1);
    if (!trailingBelow && trailing) {
        layout->addSpacing(8);
        layout->addWidget(trailing, 0, Qt::AlignTop);
    }
    return row;
}

QWidget* padded(QWidget* content, QMargins margins) {
    return panes::inset(content, margins);
}

}  // namespace

// The view is complete when the constructor returns, but it is measured against the primary screen
// because the window is not visible yet. The window rebuilds it on show.
WelcomeView::WelcomeView(std::shared_ptr<MacAppModel> model, WindowActions actions,
                         std::function<void()> onDone,
                         std::function<void(QWidget* anchor)> openPairing, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      actions_(std::move(actions)),
      onDone_(std::make_shared<std::function<void()>>(std::move(onDone))),
      openPairing_(std::move(openPairing)) {
    setObjectName("welcomeView");
    setFixedWidth(contentWidth);
    blackBackground(*this);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The model reports many changes that do not matter here. Comparing the derived `WelcomeModel`
    // keeps the widgets, with their focus and scroll position, unless something visible differs.
    subscription_ = model_->subscribe([this] {
        if (WelcomeModel::of(*model_, screen()) != shown_) rebuild();
    });
    rebuild();
}

WelcomeView::~WelcomeView() {
    // The callback captures this view, so it must not outlive it in the model.
    if (subscription_) model_->unsubscribe(*subscription_);
}

void WelcomeView::rebuild() {
    // `build()` finishes the new tree before the swap takes place. It also sets `upperArea_` and
    // `install_` again, so those members point into the newest tree; a pointer into the content
    // kept anywhere else would not survive a rebuild.
    content_ = ui::swapContent(layout_, content_, build());
}

void WelcomeView::followScreen() {
    // Compares the demo flag and both heights, so a work area that shrinks from 1040 to 1000
    // causes a rebuild, while a move to a screen of equal height does not.
    if (screen() != builtFor_) rebuild();
}

WelcomeScreen WelcomeView::screen() const {
    WelcomeScreen screen;
    screen.demo = model_->isDemo();
    // When set, this height takes precedence over the real one in `WelcomeScreen::height()`.
    screen.demoScreenHeight = actions_.demoScreenHeight;
    // A window that is not visible yet is not asked for its screen; the primary one is used until
    // it is.
    QScreen* host = window() && window()->isVisible() ? window()->screen() : nullptr;
    if (!host) host = QGuiApplication::primaryScreen();
    // Without any screen the height stays empty, and the height policy has to cope with that.
    if (host) screen.screenHeight = host->availableGeometry().height();
    return screen;
}

void WelcomeView::openSite(const std::string& path) const {
    if (actions_.openSitePath) actions_.openSitePath(path);
}

QWidget* WelcomeView::build() {
    // These two lines come first because `upperPart()`, `stepList()` and `bottomPart()` read
    // `shown_`. They are also what later changes are compared with, so a build that skipped them
    // would cause rebuilds at every change or none when one is due.
    builtFor_ = screen();
    shown_ = WelcomeModel::of(*model_, builtFor_);
    auto* root = new QWidget;
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(horizontalInset, 24, horizontalInset, 24);
    column->setSpacing(0);

    auto* upper = upperPart();
    // Fixed before measuring, since the height of wrapped text depends on the width.
    upper->setFixedWidth(innerWidth);
    upperArea_ = new QScrollArea;
    upperArea_->setObjectName("welcomeUpper");
    upperArea_->setFrameShape(QFrame::NoFrame);
    // A container, not a control: Tab goes through to the steps' buttons.
    upperArea_->setFocusPolicy(Qt::NoFocus);
    upperArea_->verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
    upperArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    upperArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    upperArea_->verticalScrollBar()->setStyleSheet(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 0.28); border-radius: 3px;"
        " min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
    // The scroll area leaves the size of its content alone; the `resize()` below sets it by hand.
    upperArea_->setWidgetResizable(false);
    blackBackground(*upperArea_->viewport());
    upperArea_->setWidget(upper);
    upperArea_->setFixedWidth(innerWidth);
    column->addWidget(upperArea_);

    auto* bottom = bottomPart();
    bottom->setFixedWidth(innerWidth);
    column->addWidget(bottom);

    // Measured at the content's width: the upper part as tall as it needs, capped by the screen
    // less the bottom part.
    const auto heightAt = [](QWidget* widget, int width) {
        // Widgets with wrapped text report a height for a given width. The others know only their
        // size hint.
        return widget->hasHeightForWidth() ? widget->heightForWidth(width)
                                           : widget->sizeHint().height();
    };
    const int upperHeight = heightAt(upper, innerWidth);
    const int bottomHeight = heightAt(bottom, innerWidth);
    // With an upper part of 700 and a cap of 560, the area is 560 and scrolls. With a cap of 900
    // it is 700 and nothing scrolls. When no limit comes back, the measured height is used as it
    // is.
    const int area = static_cast<int>(
        welcomeUpperHeight(upperHeight, bottomHeight, screen()).value_or(upperHeight));
    // A scrolling part gives its indicator room rather than slide under it.
    const int contentWidth = area < upperHeight ? innerWidth - scrollIndicatorWidth : innerWidth;
    upper->setFixedWidth(contentWidth);
    // Measured again because the narrower width may wrap the text into more lines. The area's own
    // height stays as computed above, so the extra lines only lengthen the scrolling.
    upper->resize(contentWidth, heightAt(upper, contentWidth));
    upperArea_->setFixedHeight(area);
    return root;
}

QWidget* WelcomeView::upperPart() {
    const auto& s = model_->state();
    auto* upper = new QWidget;
    auto* column = new QVBoxLayout(upper);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(ui::makeWordmark(19), 0, Qt::AlignLeft);
    column->addSpacing(16);
    if (shown_.showsMisplacedBanner) {
        // The panel's banner, as the panel words it.
        ModelState state = s;
        const AppUpdater::State updater;
        const panel::PanelInput input(state, updater, model_->now());
        for (const auto& card : panel::orderedNotices(input)) {
            // The list may hold other notices of the panel as well; the welcome shows only this
            // one.
            if (card.id != "misplaced") continue;
            column->addWidget(panel::noticeCardWidget(
                card, innerWidth, [dispatch = actions_.dispatch](const panel::PanelAction& action) {
                    // The handler holds its own copy of `dispatch`, so it does not depend on the
                    // view.
                    if (dispatch) dispatch(action);
                }));
            column->addSpacing(18);
        }
    }
    if (shown_.showsHero) {
        auto* hero = new ui::PairHeroWidget(
            shown_.permission ? PairHeroGlow::on : PairHeroGlow::dim, 176, 48, false);
        hero->setObjectName("hero");
        hero->setReduceMotion(actions_.reduceMotion);
        column->addWidget(hero, 0, Qt::AlignHCenter);
        column->addSpacing(20);
    }
    auto* title = new QLabel(qs(JP::keepPhrases(tagline)));
    title->setObjectName("tagline");
    // Plain text keeps Qt from guessing at rich text; the line break in the tagline still works.
    title->setTextFormat(Qt::PlainText);
    QFont font = ui::uiFont(26, FontWeight::bold);
    // One percent of the font's size of 26, negative to bring the letters closer together.
    font.setLetterSpacing(QFont::AbsoluteSpacing, -0.26);
    title->setFont(font);
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText, ui::toQColor(Duvela::text));
    title->setPalette(palette);
    title->setWordWrap(true);
    // The visible text carries a line break and phrase handling that should not be read out, so
    // the name comes from the one-line form.
    title->setAccessibleName(qs(localized(taglineSpoken)));
    ui::markHeading(title);
    column->addWidget(title);
    column->addSpacing(8);
    column->addWidget(panel::phraseLabel(
        localized({"iPhone が、|Mac の|もう一枚の|ディスプレイに|なります。|ウインドウを|"
                   "ドラッグして|移せます。"}),
        5, 14, FontWeight::regular, Duvela::secondaryText));
    column->addSpacing(22);
    column->addWidget(stepList());
    column->addSpacing(22);
    column->addWidget(privacyRow());
    column->addSpacing(14);
    return upper;
}

QWidget* WelcomeView::stepList() {
    auto* card = new ui::GlassCard(nullptr, false, 18);
    card->setObjectName("steps");
    auto* list = new QVBoxLayout(card);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    // Held weakly so that a click handler does not keep the model alive.
    std::weak_ptr<MacAppModel> weak = model_;

    // `stepOneDetail` and `stepOneDone` both come from the permission and are opposites, so the
    // row shows either the explanation or the finished label.
    list->addWidget(
        stepRow(1, localized({"画面収録を許可する"}),
                shown_.stepOneDetail
                    ? std::optional(localized({"iPhone に|映す画面だけを|取り込みます。|Mac の|"
                                               "ほかの画面は|送りません。"}))
                    : std::nullopt,
                false, shown_.stepOneDone ? doneLabel(localized({"許可しました"})) : nullptr));
    if (shown_.showsRelaunchBlock) {
        auto* block = new QWidget;
        auto* blockColumn = new QVBoxLayout(block);
        blockColumn->setContentsMargins(0, 0, 0, 0);
        blockColumn->setSpacing(8);
        blockColumn->addWidget(panel::phraseLabel(
            localized({"X サーバーが|画面の|読み取りを|断りました。|信頼された|X の接続|"
                       "（ssh なら -Y）で|Duvela を|開き直します。"}),
            5, 12, FontWeight::regular, Duvela::secondaryText));
        // While a relaunch is under way only the title changes; the button stays in place.
        auto* relaunch =
            new ui::MacTextButton(qs(shown_.relaunching ? localized({"開き直しています…"})
                                                        : localized({"Duvela を開き直す"})),
                                  std::string("arrow.clockwise"));
        relaunch->setObjectName("relaunch");
        QObject::connect(relaunch, &QAbstractButton::clicked, this, [this] {
            if (actions_.relaunch) actions_.relaunch();
        });
        blockColumn->addWidget(relaunch, 0, Qt::AlignLeft);
        list->addWidget(padded(block, QMargins(40, 0, 14, 12)));
    }
    list->addWidget(panes::settingDivider(40));

    auto* getApp = new QWidget;
    auto* getColumn = new QVBoxLayout(getApp);
    getColumn->setContentsMargins(0, 0, 0, 0);
    getColumn->setSpacing(2);
    // Made anew with each build, so the code that opens it for a demo has to run here every time,
    // not once in the constructor.
    install_ = new InstallQRButton(qs(localized({"iPhone で開く"})), actions_.preferredLanguages);
    install_->setObjectName("installQR");
    install_->openForDemo(model_->mainQueue(), model_->demo());
    getColumn->addWidget(install_, 0, Qt::AlignRight);
    auto* site = new ui::MacTextButton(qs(localized({"サイトを開く"})));
    QObject::connect(site, &QAbstractButton::clicked, this, [this] { openSite("download/"); });
    getColumn->addWidget(site, 0, Qt::AlignRight);
    list->addWidget(stepRow(2, localized({"iPhone に Duvela を入れる"}),
                            localized({"iPhone の|App Store で|「Duvela」を|入れます。"}), false,
                            getApp));
    list->addWidget(panes::settingDivider(40));
    list->addWidget(stepRow(
        3, shown_.stepThreeTitle,
        localized({"開いた|ウインドウの|QR を、|iPhone の|Duvela で|写します。|確認が|出たら、|"
                   "Mac でも|iPhone でも|「許可」を|押します。"}),
        true, shown_.stepThreeDone ? doneLabel(localized({"つながりました"})) : nullptr));
    // The 54 taken off the width are the insets of 40 and 14 put around the blockers.
    // `connectionBlockers` can return null, in which case no row is added.
    if (shown_.connectionBlocked)
        if (auto* blockers = connectionBlockers(*model_, innerWidth - 54, actions_.dispatch))
            list->addWidget(padded(blockers, QMargins(40, 0, 14, 12)));
    if (shown_.loginSuggestion) {
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(10);
        rowLayout->addWidget(
            panel::phraseLabel(localized({"次からは、|ログイン時に|Duvela を|開く"}), 5, 12,
                               FontWeight::regular, Duvela::text),
            1);
        rowLayout->addSpacing(8);
        auto* on = new ui::MacTextButton(qs(localized({"オンにする"})), std::string("power"));
        on->setObjectName("loginOn");
        QObject::connect(on, &QAbstractButton::clicked, this, [this, weak] {
            if (actions_.setLaunchAtLogin) actions_.setLaunchAtLogin(true);
            // Comes last in the handler: dismissing the suggestion changes the model, which can
            // lead through the subscription to a rebuild that replaces this very row. Setting the
            // login item first makes sure that both happen.
            if (auto m = weak.lock()) m->set(&ModelState::loginSuggestionDismissed, true);
        });
        rowLayout->addWidget(on, 0, Qt::AlignVCenter);
        list->addWidget(padded(row, QMargins(40, 0, 14, 12)));
    }
    return card;
}

QWidget* WelcomeView::privacyRow() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // The tray icon as a template, tinted like the note beside it.
    QImage icon = ui::menuBarIconImage(1, false, 2);
    {
        QPainter tint(&icon);
        // `SourceIn` keeps the icon's transparency and replaces its colour, so the fill tints the
        // shape and not the whole rectangle. The painter lives in its own block so that it has
        // finished before the image becomes a pixmap.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(icon.rect(), ui::toQColor(Duvela::secondaryText));
    }
    auto* image = new QLabel;
    image->setPixmap(QPixmap::fromImage(icon));
    image->setFixedSize(22, 16);
    // Fits the picture into the fixed 22 by 16 whatever its size in pixels.
    image->setScaledContents(true);
    image->setAccessibleName("Duvela");
    layout->addWidget(image, 0, Qt::AlignVCenter);
    auto* note = panel::phraseLabel(localized({"Duvela は|トレイに|います。|映像は|"
                                               "インターネットに|出ません。"}),
                                    5, 12, FontWeight::regular, Duvela::secondaryText);
    panel::setPlainToolTip(
        note, localized({"アイコンが見えないときは、Duvela をもう一度開くと、このウインドウが出ま"
                         "す。QR は、メニューの「iPhone を追加」からも出せます。"}));
    // The note takes the spare width, which keeps the two links at the right end.
    layout->addWidget(note, 1);
    layout->addSpacing(8);
    auto* guide = new ui::MacTextButton(qs(localized({"使い方"})));
    QObject::connect(guide, &QAbstractButton::clicked, this, [this] { openSite("guide/"); });
    auto* privacy = new ui::MacTextButton(qs(localized({"プライバシー"})));
    QObject::connect(privacy, &QAbstractButton::clicked, this, [this] { openSite("privacy/"); });
    layout->addWidget(guide, 0, Qt::AlignVCenter);
    layout->addWidget(privacy, 0, Qt::AlignVCenter);
    return row;
}

QWidget* WelcomeView::bottomPart() {
    using B = WelcomeModel::Bottom;
    auto* bottom = new QWidget;
    bottom->setObjectName("welcomeBottom");
    auto* column = new QVBoxLayout(bottom);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* primary = new ui::MacPrimaryButton(qs(WelcomeModel::bottomTitle(shown_.bottom)), true);
    primary->setObjectName("welcomePrimary");
    std::weak_ptr<MacAppModel> weak = model_;
    // Captured by value, so a click does what the button's title promised when it was built, even
    // if `shown_` has changed since.
    const B kind = shown_.bottom;
    QObject::connect(primary, &QAbstractButton::clicked, this, [this, weak, kind] {
        // The lock keeps the model alive for the length of the click; if it is already gone, the
        // click does nothing.
        auto m = weak.lock();
        if (!m) return;
        switch (kind) {
            case B::close:
                // Runs the same function as the later button and the auto close, so all three end
                // the welcome alike.
                if (*onDone_) (*onDone_)();
                break;
            // The two kinds differ only in their titles; both ask for screen capture through the
            // same action.
            case B::allowCapture:
            case B::openSettings:
                if (actions_.requestScreenCapture) actions_.requestScreenCapture();
                break;
            case B::registerPhone:
                // A phone can be added only while phones are accepted. If they are not, a start
                // that is still pending is cancelled and accepting begins at once, so that two
                // starts do not overlap. This precedes opening the pairing window, which is
                // anchored to this one.
                if (!m->state().accepting) {
                    m->cancelPendingAcceptStart();
                    m->startAccepting(true, "macStopped");
                }
                if (openPairing_) openPairing_(window());
                break;
        }
    });
    // As wide as the column, like every primary button.
    column->addWidget(primary);
    // Left out once connected, when the main button already closes the window and a second one
    // would do the same.
    if (shown_.showsLater) {
        column->addSpacing(6);
        auto* later = new ui::MacTextButton(qs(localized({"あとで"})));
        later->setObjectName("later");
        later->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Shares ownership of the function instead of capturing the view, so the call needs
        // nothing from the view even if it ends the window.
        QObject::connect(later, &QAbstractButton::clicked, this, [call = onDone_] {
            if (*call) (*call)();
        });
        column->addWidget(later);
    }
    return bottom;
}

// `model` and `finish` are copied into both the view and the auto close, while the rest is moved
// into the view alone. The auto close subscribes to the model by itself, so its wait does not
// depend on the view being rebuilt.
WelcomeWindow::WelcomeWindow(std::shared_ptr<MacAppModel> model, WindowActions actions,
                             std::function<void()> finish, std::function<void()> willClose,
                             std::function<void(QWidget* anchor)> openPairing)
    : QWidget(nullptr, fixedSizeWindow),
      willClose_(std::move(willClose)),
      view_(new WelcomeView(model, std::move(actions), finish, std::move(openPairing))),
      autoClose_(model, finish) {
    setObjectName("welcomeWindow");
    setWindowTitle("Duvela");
    blackBackground(*this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window follows the size of the view, which changes with each rebuild, and cannot be
    // resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Adding the view to the layout makes this window its parent, and with that its owner.
    layout->addWidget(view_);
    placement_ = new FramePlacement(*this);
    // The height rule reads the screen's work area itself; the room only tells when it changed.
    placement_->fitTo([this](const QSize&) { view_->followScreen(); });
}

void WelcomeWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Also runs when a minimised window comes back. It reads afresh whether a connection is
    // running but leaves a timer that is already waiting alone.
    autoClose_.windowShown();
    // The screen is known now: the height rule reads it, and reads it again on another screen.
    view_->rebuild();
    // Opened, the keys go to the main button; restored, they stay where the person put them.
    ui::focusDefaultControl(this, !event->spontaneous());
    // The native handle exists only once the window has been created, so the connection cannot be
    // made in the constructor. The flag keeps later shows from connecting again, which would
    // rebuild the view several times for one screen change.
    if (auto* handle = windowHandle(); handle && !screenFollowed_) {
        screenFollowed_ = true;
        QObject::connect(handle, &QWindow::screenChanged, this, [this] { view_->rebuild(); });
    }
}

void WelcomeWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimised (a spontaneous hide), the welcome is still open: the first connection finishes it
    // all the same.
    if (!event->spontaneous()) autoClose_.windowHidden();
}

void WelcomeWindow::closeEvent(QCloseEvent* event) {
    // Runs at each close, before the base class handles the event. The event is not ignored here,
    // so the window then hides, and `hideEvent()` cancels a waiting auto close.
    if (willClose_) willClose_();
    QWidget::closeEvent(event);
}

}  // namespace duvela::windows
