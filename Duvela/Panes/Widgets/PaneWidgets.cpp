/*
 * Builds the panes for display settings, general settings and more settings from a shared model,
 * and builds them again when what they show has changed. A pane's build() reads the model once
 * into a fresh widget tree. Clicks go back to the model or to the callbacks in PaneActions, and
 * the model's notification then leads through the subscription to rebuild(), which swaps the old
 * tree for the new one. Callbacks that touch the model hold it weakly or reach it through the pane
 * that owns them. A notification that reaches a hidden or minimised pane just sets stale_, and
 * showEvent() makes up for it.
 */
#include "Duvela/Panes/Widgets/PaneWidgets.h"

#include <QApplication>
#include <QComboBox>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "Duvela/Panel/Core/Notices.h"
#include "Duvela/Panel/Core/SmoothMotionStatus.h"
#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "Duvela/Panes/Core/SettingsModels.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "Duvela/Panes/Widgets/PaneWidgetParts.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/ContentSwap.h"
#include "DuvelaUI/Widgets/Controls.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::panes {
namespace {

// Makes the callback for a switch bound to one bool of the model's state. The member pointer picks
// the field, so switches share this code and differ in the field they name.
template <class Model>
std::function<void(bool)> setter(const std::shared_ptr<MacAppModel>& model,
                                 bool ModelState::*field) {
    // The weak pointer keeps a switch from prolonging the model's life. Once locked, the model
    // stays alive for the whole of set(), and a flip after the model is gone does nothing.
    return [weak = std::weak_ptr<MacAppModel>(model), field](bool on) {
        if (auto m = weak.lock()) m->set(field, on);
    };
}

using Dispatch = std::function<void(const panel::PanelAction&)>;

// Buttons in one row when they fit `width`, else one under the other.
QWidget* fittingButtons(const std::vector<QWidget*>& buttons, int width) {
    // The buttons arrive without a parent, and adding them to the holder's layout gives them to
    // the holder.
    auto* holder = new QWidget;
    // The gaps are counted as for a row: n buttons have n - 1 gaps of 12. With a width of 276,
    // buttons of 120 and 130 want 12 + 250 = 262 and share a row, while 150 and 130 want 292 and
    // are stacked. The size is cast before the subtraction so that it is done in signed numbers.
    int wanted = 12 * (static_cast<int>(buttons.size()) - 1);
    for (auto* b : buttons) wanted += b->sizeHint().width();
    const bool fits = wanted <= width;
    QBoxLayout* layout = nullptr;
    if (fits) {
        layout = new QHBoxLayout(holder);
        layout->setSpacing(12);
    } else {
        layout = new QVBoxLayout(holder);
        layout->setSpacing(6);
    }
    layout->setContentsMargins(0, 0, 0, 0);
    for (auto* b : buttons) layout->addWidget(b, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // The stretch takes the spare width, so the buttons of a row stay together at the left.
    if (fits) layout->addStretch(1);
    return holder;
}

// Under "なめらかさを優先": whether the preference holds on the phone's display now, and the
// switch-over while the display runs otherwise.
QWidget* smoothMotionStatusView(const panel::SmoothMotionStatusModel& m, const Dispatch& dispatch) {
    auto* view = new QWidget;
    view->setObjectName("smoothMotionStatus");
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(14, 0, 14, 10);
    column->setSpacing(6);
    if (m.message)
        column->addWidget(phraseLabel(*m.message, 1, 11, ui::FontWeight::regular, Duvela::text));
    // Calling an empty std::function throws, so the buttons get a wrapper that drops the action
    // when no dispatch was given. It holds its own copy because the buttons outlive this call.
    const panel::Dispatch send = [dispatch](const panel::PanelAction& action) {
        if (dispatch) dispatch(action);
    };
    std::vector<QWidget*> buttons;
    // Either button may be absent. The order of this list is the order on screen, with the
    // switch-over first.
    for (const auto& b : {m.switchButton, m.helpButton})
        if (b) buttons.push_back(panel::panelButton(*b, ui::MacSymbolButton::Style::text, send));
    // The width left for the buttons is 340 less the pane's inset of 18 on both sides and this
    // column's 14 on both sides, which is 276. Changing either margin means changing this sum too.
    // An empty list is kept out, so no blank row takes up spacing.
    if (!buttons.empty()) column->addWidget(fittingButtons(buttons, 340 - 36 - 28));
    return view;
}

// Under "Wi-Fi が無い場所でも直接つなぐ": when the changed choice takes effect, and the switch-over
// at once while it can be made.
QWidget* directConnectPendingNote(const std::shared_ptr<MacAppModel>& model) {
    auto* note = new QWidget;
    note->setObjectName("directConnectPendingNote");
    auto* column = new QVBoxLayout(note);
    column->setContentsMargins(14, 0, 14, 10);
    column->setSpacing(6);
    // The phase picks the sentence. Outside listening, the change waits for the connection to end,
    // and listenerRestartSkipped is looked at only while listening.
    const bool listening = model->state().phase.is(PhaseKind::listening);
    // While listening the change waits for the pairing screens to close, unless the restart
    // that would apply it was left out for keys that could not be read.
    const std::string when =
        !listening ? localized({"iPhone との|接続が|終わってから|切り替わります。"})
        : model->state().listenerRestartSkipped
            ? localized({"キーリングの|鍵を|読めなかったため、|まだ|切り替わっていません。"})
            : localized({"「iPhone を追加」を|閉じると|切り替わります。"});
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(
        new SymbolBox("clock", 10, ui::FontWeight::semibold, Duvela::glow, QSize(12, 14)), 0,
        Qt::AlignTop);
    row->addWidget(phraseLabel(when, 1, 11, ui::FontWeight::regular, Duvela::text), 1);
    // The sentence is laid out in phrases, so the whole line is given to the screen reader as one
    // plain text, which also covers the clock symbol.
    ui::readAsOneText(line, q(PhraseText::plainText(when)));
    column->addWidget(line);
    // The button and the warning about the dropped connection appear together, and only while the
    // model says the change can be applied at once. Otherwise the note is the sentence alone.
    if (model->directConnectApplicableNow()) {
        auto* now = new QWidget;
        auto* nowColumn = new QVBoxLayout(now);
        nowColumn->setContentsMargins(16, 0, 0, 0);
        nowColumn->setSpacing(2);
        auto* button = new ui::MacTextButton(q(localized({"今すぐ切り替える"})),
                                             std::string("arrow.triangle.2.circlepath"));
        setPlainToolTip(button,
                        localized({"受け入れを始め直して、今すぐ切り替えます。iPhone との接続はいっ"
                                   "たん切れ、iPhone の画面のウインドウは Mac に戻ります。iPhone "
                                   "の Duvela は自動でつなぎ直します。"}));
        // With the button as the context object, the connection ends when a rebuild deletes the
        // button.
        QObject::connect(button, &QAbstractButton::clicked, button,
                         [weak = std::weak_ptr<MacAppModel>(model)] {
                             if (auto m = weak.lock()) m->applyDirectConnectNow();
                         });
        nowColumn->addWidget(button, 0, Qt::AlignLeft);
        nowColumn->addWidget(phraseLabel(
            localized({"iPhone との|接続は|いったん切れ、|iPhone の|画面の|ウインドウは|Mac に|"
                       "戻ります。"}),
            1, 11, ui::FontWeight::regular, Duvela::secondaryText));
        column->addWidget(now);
    }
    return note;
}

}  // namespace

QWidget* removalWaitingNote(const PaneActions& actions) {
    // Only the dispatch function is copied. The click comes long after this call, when the
    // caller's PaneActions reference may no longer be valid.
    const panel::Dispatch send = [dispatch = actions.dispatch](const panel::PanelAction& action) {
        if (dispatch) dispatch(action);
    };
    // The card may be as wide as the pane's content: 340 less the 18 inset on both sides, which is
    // 304.
    auto* note = panel::noticeCardWidget(panel::removalNote(), 340 - 36, send);
    note->setObjectName("removalWaitingNote");
    return note;
}

// Sets up the layout and the subscription but builds no content. build() belongs to the
// subclasses, whose part of the object does not exist yet while this constructor runs.
ModelPane::ModelPane(std::shared_ptr<MacAppModel> model, PaneActions actions, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(std::move(actions)) {
    // Its Escape goes back, once a list or a popover has had its own.
    ui::watchKeyboard();
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // A hidden pane is brought up to date when it shows again: a change that arrives while it is
    // being hidden (the pairing pane closes its screen then) or torn down with its window must
    // not build into a dying tree. A minimised window's pane waits for the restore too: the new
    // size of a rebuild would map the window again on X.
    subscription_ = model_->subscribe([this] {
        // Qt still counts a widget in a minimised window as visible, so the second test is needed
        // as well.
        if (!isVisible() || window()->isMinimized()) {
            stale_ = true;
            return;
        }
        // Notifications about figures that no pane shows leave viewValue() equal to shown_, and
        // the widgets stay as they are. This keeps an open menu or the keyboard focus from being
        // lost to a needless rebuild.
        if (viewValue() != shown_) rebuild();
    });
}

void ModelPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A deferred change is compared again here, since the state may have returned to what is on
    // screen in the meantime. The flag is cleared either way.
    if (stale_ && viewValue() != shown_) rebuild();
    stale_ = false;
    // Each time the pane appears, the screen reader starts at its title.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<ModelPane>(this)] {
            // This runs from the event queue after the show has been handled. By then the pane may
            // have been deleted, which QPointer reports as null, or hidden again, or it may have
            // no content yet.
            if (!self || !self->isVisible() || !self->content_) return;
            ui::moveScreenReaderFocus(self->content_->findChild<QWidget*>("paneTitle"));
        },
        Qt::QueuedConnection);
}

// Moves the screen reader to the widget with this object name in the current content. Call it once
// content_ holds the new tree, for example from rebuilt(), because a widget found earlier would go
// away with the swap. An unknown name is ignored.
void ModelPane::focusAfterBuild(const QString& name) {
    if (!content_) return;
    if (auto* target = content_->findChild<QWidget*>(name)) ui::moveScreenReaderFocus(target);
}

ModelPane::~ModelPane() {
    // The subscribed callback captures this, so it must be withdrawn before the pane is gone.
    if (subscription_) model_->unsubscribe(*subscription_);
}

// Returns a copy of the state in which the fast-changing figures are levelled, so that sentPerSec
// going from 58 to 60 compares as no change. A pane that starts to show one of these fields needs
// its reset removed here, or the pane would not follow that field.
ModelState ModelPane::stateAsShown() const {
    ModelState state = model_->state();
    // The figures of the second and the phone's own reports, which no pane shows.
    state.live.capturedPerSec = 0;
    state.live.sentPerSec = 0;
    state.live.mbps = 0;
    state.live.receiverDecodedPerSec.reset();
    state.live.latencyP50Ms.reset();
    state.live.receiverBattery.reset();
    state.live.receiverCharging.reset();
    state.live.receiverThermal.reset();
    return state;
}

ui::ViewValue ModelPane::viewValue() const {
    return ui::ViewValue(stateAsShown());
}

// Escape without modifiers clicks the header's back button, so the keyboard and the mouse take the
// same path. Without content or a header the key goes on to QWidget, which leaves it unaccepted
// for the parent widgets.
void ModelPane::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (auto* header = content_ ? content_->findChild<PaneHeader*>() : nullptr) {
            header->backButton()->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void ModelPane::rebuild() {
    // The build that follows reads the present state, so it also covers any change put off while
    // the pane was hidden.
    stale_ = false;
    // Recorded before build(), so that a change reported during the build is compared with the
    // state the build started from and is not taken as already shown.
    shown_ = viewValue();
    ++builds_;
    // The loan lasts as long as this object, so it needs a name and must stand before build(). The
    // toggles created there find which help texts were unfolded in the tree being replaced.
    const LentUnfoldedHelp help(unfoldedHelp_);
    content_ = ui::swapContent(layout_, content_, build());
    // Runs after content_ points to the new tree, so the hook can look up the new widgets.
    rebuilt();
}

QWidget* DisplaySettingsPaneWidget::build() {
    const auto pane = DisplaySettingsPaneModel::of(*model_);
    QVBoxLayout* column = nullptr;
    auto* root = paneColumn(&column);
    // Shared by the callbacks below. The widgets may outlast the model without keeping it alive,
    // and a click then has no effect.
    auto weak = std::weak_ptr<MacAppModel>(model_);
    column->addWidget(new PaneHeader(pane.title, [weak] {
        if (auto m = weak.lock()) backFromDisplaySettings(*m);
    }));
    column->addWidget(
        phraseLabel(pane.subtitle, 5, 12, ui::FontWeight::regular, Duvela::secondaryText));
    QVBoxLayout* blocks = nullptr;
    // card() sets blocks while the card is being added, so the setting blocks can be added only
    // after this line.
    column->addWidget(card(&blocks, QMargins(14, 14, 14, 14), 18));

    // Tiles, glyphs and sizes are matched by position: glyph i is drawn on tile i, and a click on
    // it sets textSizes[i]. A new size therefore has to appear at the same place in each list.
    std::vector<GlyphPainter> sizeGlyphs;
    for (const auto size : pane.textSizes)
        sizeGlyphs.push_back(textGlyph("あ", textSizeGlyphPoints(size)));
    blocks->addWidget(settingBlock("文字の大きさ", pane.resolution, pane.textSizeDetail,
                                   optionTilesRow(pane.textSizeTiles, sizeGlyphs,
                                                  [weak, sizes = pane.textSizes](std::size_t i) {
                                                      // The list of sizes is captured by copy because pane
                                                      // is a local that ends with this build.
                                                      if (auto m = weak.lock())
                                                          m->setTextSize(sizes[i]);
                                                  })));

    std::vector<GlyphPainter> bars;
    // Levels 1 to 3 go to tiles 0 to 2, and a click indexes allStreamQualities directly. The third
    // tile, for example, has level 3 and sets allStreamQualities[2], so the tiles must keep the
    // order of that array.
    for (int level = 1; level <= 3; ++level) bars.push_back(levelBarsGlyph(level));
    auto* quality = settingBlock("画質", std::nullopt, pane.qualityDetail,
                                 optionTilesRow(pane.qualityTiles, bars, [weak](std::size_t i) {
                                     if (auto m = weak.lock()) m->setQuality(allStreamQualities[i]);
                                 }));
    setPlainToolTip(quality, pane.qualityToolTip);
    blocks->addWidget(quality);

    // The glyph without a side comes first, then left, then right. The order has to match
    // pane.placementTiles and pane.placements, since the click hands over nothing but an index.
    const std::vector<GlyphPainter> sides = {placementGlyph(std::nullopt),
                                             placementGlyph(PhonePlacement::left),
                                             placementGlyph(PhonePlacement::right)};
    blocks->addWidget(settingBlock("iPhone を置く側", std::nullopt, pane.placementDetail,
                                   optionTilesRow(pane.placementTiles, sides,
                                                  [weak, choices = pane.placements](std::size_t i) {
                                                      if (auto m = weak.lock())
                                                          m->setPlacement(choices[i]);
                                                  })));
    // Takes the spare height so that the blocks stay at the top of a tall pane.
    column->addStretch(1);
    return root;
}

SettingsPaneWidget::SettingsPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                                       QWidget* parent)
    : ModelPane(std::move(model), std::move(actions), parent) {
    // Coming back to the application from the desktop's settings reads both again.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                     [this](Qt::ApplicationState state) {
                         // A hidden pane can skip this, because showEvent() reads both again when
                         // it appears. Losing the active state is of no interest here.
                         if (state != Qt::ApplicationActive || !isVisible()) return;
                         model_->refreshLoginItemStatus();
                         model_->refreshPointerPermission();
                     });
}

void SettingsPaneWidget::showEvent(QShowEvent* event) {
    // The base class goes first and brings stale content up to date. What the refreshes below
    // change then arrives through the subscription, like other changes.
    ModelPane::showEvent(event);
    model_->refreshLoginItemStatus();
    model_->refreshPointerPermission();
    // The pointer watch is started only when touch input is switched on.
    if (model_->state().acceptTouchInput) model_->startPointerWatch();
}

// Touch input needs the X server's XTest: what is missing, and the button (look again, or
// relaunch where only a relaunch makes a granted permission work).
QWidget* SettingsPaneWidget::pointerPermissionRow() {
    const auto& state = model_->state();
    // Taken once and copied into the click handler, so the symbol, the texts and the button's
    // action agree within one build. A change of the flag in the model leads to a new row.
    const bool relaunch = state.pointerNeedsRelaunch;
    auto* row = new QWidget;
    row->setObjectName("pointerPermissionRow");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(new SymbolBox(relaunch ? "arrow.clockwise.circle" : "info.circle", 12,
                                  ui::FontWeight::semibold, Duvela::glow, QSize(16, 16)),
                    0, Qt::AlignTop);
    const std::string first =
        relaunch ? "開き直すと|使えます" : "タッチで|操作するには、|X サーバーの|XTest が|必要です";
    const std::string second = relaunch ? "iPhone は|一度切れて、|つなぎ直します。"
                                        : "この|X サーバーには|XTest の|拡張が|ありません。";
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(phraseLabel(first, 1, 11, ui::FontWeight::medium, Duvela::text));
    texts->addWidget(phraseLabel(second, 1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    line->addLayout(texts, 1);
    // Nothing here can grant XTest: the button only looks again.
    const std::string title = !relaunch                                    ? "確かめ直す"
                              : model_->updater().state().postponedVersion ? "更新を入れて開き直す"
                                                                           : "開き直す";
    auto* button = new ui::MacGlassButton(q(title), relaunch ? "arrow.clockwise" : "hand.tap");
    button->setObjectName("pointerPermissionButton");
    std::weak_ptr<MacAppModel> weak = model_;
    // The row is the context object and sits inside this pane, so the captured this is valid
    // whenever the handler runs.
    QObject::connect(button, &QAbstractButton::clicked, row, [this, weak, relaunch] {
        auto m = weak.lock();
        if (!m) return;
        // The relaunch branch reads relaunching at the time of the click, so a second click during
        // a relaunch is ignored. It also needs a relaunch callback, which may be empty.
        if (!relaunch) {
            m->requestPointerAccess();
        } else if (!m->state().relaunching && actions_.relaunch) {
            actions_.relaunch();
        }
    });
    line->addWidget(button, 0, Qt::AlignTop);
    return row;
}

QWidget* SettingsPaneWidget::build() {
    const auto& state = model_->state();
    const auto pane = SettingsPaneModel::of(state);
    auto weak = std::weak_ptr<MacAppModel>(model_);
    QVBoxLayout* column = nullptr;
    auto* root = paneColumn(&column);
    column->addWidget(new PaneHeader("設定", [weak] {
        if (auto m = weak.lock()) closeSettings(*m);
    }));

    // One pointer serves the sections in turn: each settingSection() call points rows at its own
    // card, and the rows added after it land there. Moving a row across such a call moves it to
    // another section.
    QVBoxLayout* rows = nullptr;
    column->addWidget(settingSection("表示", &rows));
    rows->addWidget(settingsLinkRow("textformat.size", "iPhone の画面", {pane.displayLinkDetail},
                                    true, "chevron.right", [weak] {
                                        if (auto m = weak.lock())
                                            openDisplaySettingsFromSettings(*m);
                                    }));
    rows->addWidget(settingDivider());
    rows->addWidget(
        settingToggle("なめらかさを優先", std::nullopt,
                      "動きの|多い|画面でも、|iPhone へ|届く|枚数を|保ちやすく|します。|Mac "
                      "の|負荷と|電力が|増える"
                      "ことが|あります。|外部モニターが|暗くなるときは、|オフに|してください。",
                      state.smoothMotion, setter<MacAppModel>(model_, &ModelState::smoothMotion),
                      actions_.expandsSettings));
    // The status sits directly under its switch without a divider, so the two read as one setting.
    // It is left out when there is nothing to show.
    if (const auto smooth = panel::smoothMotionStatus(state); smooth.shown())
        rows->addWidget(smoothMotionStatusView(smooth, actions_.dispatch));

    column->addWidget(settingSection("操作", &rows));
    rows->addWidget(settingToggle("iPhone のタッチで操作", std::nullopt,
                                  "iPhone の|タッチで、|iPhone "
                                  "用に|作った|画面の|中を|操作します。|タップで|クリック、|長押し"
                                  "してから|離すと|右クリックです。|タッチすると、|Mac "
                                  "の|ポインタが|iPhone の|画面へ|移ります。",
                                  state.acceptTouchInput,
                                  setter<MacAppModel>(model_, &ModelState::acceptTouchInput),
                                  actions_.expandsSettings));
    if (pane.showsPermissionRow)
        rows->addWidget(inset(pointerPermissionRow(), QMargins(14, 0, 14, 10)));
    // The divider is added inside the condition, so a hidden keyboard switch leaves no stray line
    // at the end of the card.
    if (pane.showsKeyboardToggle) {
        rows->addWidget(settingDivider());
        rows->addWidget(settingToggle(
            "iPhone のキーボードで入力", std::nullopt,
            "iPhone で|打った|文字を、|Mac "
            "の|手前の|ウインドウに|打ちます。|ロックの画面、|パスワード"
            "や|許可を|聞く|ウインドウ、|Duvela 自身には|打ちません。|打った|文字は|記録に|残しませ"
            "ん。|iPhone ごとに|止めるには、|「登録した iPhone」で|「この iPhone "
            "は表示だけ」を|オン"
            "にします。",
            state.acceptKeyboardInput,
            setter<MacAppModel>(model_, &ModelState::acceptKeyboardInput),
            actions_.expandsSettings));
    }

    column->addWidget(settingSection("一般", &rows));
    rows->addWidget(settingsLinkRow("iphone", "登録した iPhone", {pane.devicesLinkDetail}, true,
                                    "chevron.right", [weak] {
                                        if (auto m = weak.lock()) openDevices(*m);
                                    }));
    rows->addWidget(settingDivider());
    const auto login = LoginItemToggleModel::of(state);
    // Without a callback the switch gets one that does nothing, because calling an empty function
    // would throw. The switch then returns to the model's value through the follow-up below.
    auto* loginToggle =
        settingToggle("ログイン時に開く", login.detail, std::nullopt, login.isOn,
                      actions_.setLaunchAtLogin ? actions_.setLaunchAtLogin
                                                : std::function<void(bool)>([](bool) {}),
                      false, login.enabled);
    // A change the desktop refused shows the status it kept, with the failure as the detail.
    followModelAfterToggle(loginToggle,
                           [this] { return LoginItemToggleModel::of(model_->state()).isOn; });
    rows->addWidget(loginToggle);
    // The button needs both a status that calls for approval and a callback that can open the
    // desktop's settings.
    if (login.showsApprovalButton && actions_.openLoginItemSettings) {
        auto* holder = new QWidget;
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(14, 0, 14, 10);
        auto* open = new ui::MacTextButton("デスクトップの設定を開く", std::string("gearshape"));
        QObject::connect(open, &QAbstractButton::clicked, holder, [this] {
            if (actions_.openLoginItemSettings) actions_.openLoginItemSettings();
        });
        line->addWidget(open);
        line->addStretch(1);
        rows->addWidget(holder);
    }

    // These two links stand on a card without a heading. Its margins are zero because the link
    // rows and the divider bring their own.
    QVBoxLayout* links = nullptr;
    column->addWidget(card(&links, QMargins(0, 0, 0, 0), 0));
    links->addWidget(
        settingsLinkRow("slider.horizontal.3", "詳しい設定", {""}, true, "chevron.right", [weak] {
            if (auto m = weak.lock()) openMoreSettings(*m);
        }));
    links->addWidget(settingDivider());
    links->addWidget(
        settingsLinkRow("questionmark.circle", "サポート", {""}, true, "chevron.right", [weak] {
            if (auto m = weak.lock()) openSupport(*m);
        }));
    if (pane.showsRemovalNote) column->addWidget(removalWaitingNote(actions_));
    column->addStretch(1);
    return root;
}

QWidget* MoreSettingsPaneWidget::build() {
    const auto& state = model_->state();
    auto weak = std::weak_ptr<MacAppModel>(model_);
    QVBoxLayout* column = nullptr;
    auto* root = paneColumn(&column);
    column->addWidget(new PaneHeader("詳しい設定", [weak] {
        if (auto m = weak.lock()) closeMoreSettings(*m);
    }));
    QVBoxLayout* rows = nullptr;
    column->addWidget(settingSection("表示", &rows));
    rows->addWidget(settingToggle(
        "Mac の画面を消さない", std::nullopt,
        "iPhone に|映している間、|Mac の画面を|点けたままにします。|オフのときは、|Mac の画面が|消"
        "えると、|iPhone の表示も|隠します。|オンにすると、|Mac の|自動のロックも|働きません。|手で"
        "ロックしても、|画面が|点いている間は|iPhone に|映ったままの|ことが|あります。",
        state.keepDisplayAwake, setter<MacAppModel>(model_, &ModelState::keepDisplayAwake),
        actions_.expandsSettings));
    rows->addWidget(settingDivider());
    auto* linger = new QWidget;
    auto* line = new QHBoxLayout(linger);
    line->setContentsMargins(14, 10, 14, 10);
    line->setSpacing(12);
    auto* lingerTitle =
        plainLabel("画面を残す時間", 13, ui::FontWeight::medium, Duvela::text, true);
    line->addWidget(lingerTitle, 1);
    auto* menu = new ui::PopUpMenu;
    // A reader names a list by the value chosen in it; the title beside it says what it sets.
    lingerTitle->setBuddy(menu);
    menu->setObjectName("lingerMenu");
    menu->setAccessibleName(QStringLiteral("画面を残す時間"));
    // The current number of seconds is passed in to make the entries, and the loop below selects
    // the entry that equals it. If none did, the list would stay on its first entry.
    const auto entries = lingerEntries(state.lingerSeconds);
    for (const auto& entry : entries) menu->addItem(q(entry.text), entry.seconds);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].seconds == state.lingerSeconds) menu->setCurrentIndex(static_cast<int>(i));
    // QComboBox emits activated only for a choice made by the person, so setting the index in code
    // writes nothing back. The entries are captured by copy, which keeps the index valid for the
    // list that was shown.
    QObject::connect(menu, &QComboBox::activated, linger, [weak, entries](int index) {
        auto m = weak.lock();
        // A negative index would become a huge number in the cast to std::size_t below.
        if (!m || index < 0) return;
        // lingerWrite() gets the chosen entry and the seconds the model holds at the click, not
        // those of the build. When it returns no value, the model is left alone.
        if (const auto value =
                lingerWrite(entries[static_cast<std::size_t>(index)], m->state().lingerSeconds))
            m->set(&ModelState::lingerSeconds, *value);
    });
    line->addWidget(menu);
    // The tooltip shows its text literally, so the phrase marks are taken out first.
    setPlainToolTip(linger,
                    PhraseText::plainText(
                        "iPhone が|離れたあと、|iPhone 用の|画面を|残す時間です。|その間に|つな"
                        "ぎ直せば、|Mac の|ウインドウの|配置は|そのままです。"));
    rows->addWidget(linger);

    column->addWidget(settingSection("接続", &rows));
    rows->addWidget(settingToggle(
        "開いたら接続を受け入れる", std::nullopt,
        "Duvela を|開いたら、|iPhone からの|接続を|受け入れます。", state.acceptOnLaunch,
        setter<MacAppModel>(model_, &ModelState::acceptOnLaunch), actions_.expandsSettings));
    // Where no direct link can be accepted, the switch would promise one.
    if (state.directLinkOffered) {
        rows->addWidget(settingDivider());
        rows->addWidget(settingToggle(
            "Wi-Fi が無い場所でも直接つなぐ", std::nullopt,
            "同じ Wi-Fi が|無い|場所でも、|Wi-Fi の|電波で|直接|つなぎます|（iPhone アプリ|1.1 "
            "以降。|イ"
            "ンターネットは|使いません）。|登録は|先に|同じ|ネットワークで|済ませます。|"
            "オンの間は、|"
            "近く"
            "の機器から、|この Mac の|コンピュータ名と|変わらない|識別子が|見えることが|あります。",
            state.directConnect, setter<MacAppModel>(model_, &ModelState::directConnect),
            actions_.expandsSettings));
        // Nested in the condition above, so the note about a pending change cannot appear without
        // the switch it explains.
        if (model_->directConnectPending()) rows->addWidget(directConnectPendingNote(model_));
    }

    // A build without an update source has no update block.
    if (!actions_.support.checkForUpdates) {
        // This early return has to add the closing stretch itself, or the sections would spread
        // over the height of the pane.
        column->addStretch(1);
        return root;
    }
    column->addWidget(settingSection("アップデート", &rows));
    updateSettings(rows);
    column->addStretch(1);
    return root;
}

// The automatic check's switch, the date of the last check and the check-now button.
void MoreSettingsPaneWidget::updateSettings(QVBoxLayout* rows) {
    std::weak_ptr<MacAppModel> weak = model_;
    // The reference serves only to read values during this build. The callbacks go through the
    // model again instead of keeping it.
    auto& updater = model_->updater();
    rows->addWidget(settingToggle(
        "自動でアップデートを確認", std::nullopt,
        "1 日に|1 回|確かめます。|入れる前に|必ず聞きます。", updater.state().automaticallyChecks,
        [weak](bool on) {
            if (auto m = weak.lock()) m->updater().set(&AppUpdater::State::automaticallyChecks, on);
        },
        actions_.expandsSettings));
    auto* lastCheck = new QWidget;
    auto* checkLine = new QHBoxLayout(lastCheck);
    checkLine->setContentsMargins(14, 0, 14, 10);
    checkLine->setSpacing(8);
    checkLine->addWidget(
        plainLabel("最後の確認", 11, ui::FontWeight::regular, Duvela::secondaryText));
    // Stays as the text when no check has been recorded.
    std::string when = "まだです";
    if (const auto at = updater.state().lastCheck) {
        // The time point is turned into seconds since the Unix epoch, fractions included, and
        // moved to the epoch of ReferenceDate. A check exactly unixOffset seconds after 1970 began
        // gives 0, and an earlier one gives a negative number.
        const ReferenceDate date{std::chrono::duration<double>(at->time_since_epoch()).count() -
                                 ReferenceDate::unixOffset};
        // The UTC offset is asked for the date of the check itself, not for now, since the two can
        // differ across a daylight saving change.
        when = deviceDateText(date, actions_.devicesContext.language,
                              actions_.devicesContext.utcOffset(date));
    }
    auto* whenLabel = plainLabel(when, 11, ui::FontWeight::regular, Duvela::secondaryText);
    whenLabel->setObjectName("lastCheck");
    checkLine->addWidget(whenLabel);
    checkLine->addStretch(1);
    auto* check = new ui::MacTextButton("今すぐ確認", std::string("arrow.clockwise"));
    // Read when the row is built, so the click handler below makes its own tests at the time of
    // the click.
    check->setEnabled(updater.state().canCheck);
    QObject::connect(check, &QAbstractButton::clicked, this, [this] {
        // Without an updater behind it the button does nothing.
        if (!actions_.support.checkForUpdates || !model_->updater().state().hasController) return;
        // The pending version is cleared before the check starts. In the other order, this line
        // could wipe out a version that the check had just reported.
        model_->updater().set(&AppUpdater::State::pendingVersion, std::optional<std::string>());
        actions_.support.checkForUpdates();
    });
    checkLine->addWidget(check);
    rows->addWidget(lastCheck);
}

}  // namespace duvela::panes
