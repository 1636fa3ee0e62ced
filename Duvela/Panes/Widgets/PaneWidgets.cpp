#include "Duvela/Panes/Widgets/PaneWidgets.h"

#include <QComboBox>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "Duvela/Panes/Core/SettingsModels.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "Duvela/Panes/Widgets/PaneWidgetParts.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/ContentSwap.h"
#include "DuvelaUI/Widgets/Controls.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::panes {
namespace {

template <class Model>
std::function<void(bool)> setter(const std::shared_ptr<MacAppModel>& model,
                                 bool ModelState::*field) {
    return [weak = std::weak_ptr<MacAppModel>(model), field](bool on) {
        if (auto m = weak.lock()) m->set(field, on);
    };
}

}  // namespace

ModelPane::ModelPane(std::shared_ptr<MacAppModel> model, PaneActions actions, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(std::move(actions)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // A hidden pane is rebuilt when it shows again: a change that arrives while it is being
    // hidden (the pairing pane closes its screen then) or torn down with its window must not
    // build into a dying tree.
    subscription_ = model_->subscribe([this] {
        if (isVisible())
            rebuild();
        else
            stale_ = true;
    });
}

void ModelPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (stale_) rebuild();
}

ModelPane::~ModelPane() {
    if (subscription_) model_->unsubscribe(*subscription_);
}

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
    stale_ = false;
    content_ = ui::swapContent(layout_, content_, build());
}

QWidget* DisplaySettingsPaneWidget::build() {
    const auto pane = DisplaySettingsPaneModel::of(*model_);
    QVBoxLayout* column = nullptr;
    auto* root = paneColumn(&column);
    auto weak = std::weak_ptr<MacAppModel>(model_);
    column->addWidget(new PaneHeader(pane.title, [weak] {
        if (auto m = weak.lock()) backFromDisplaySettings(*m);
    }));
    column->addWidget(
        phraseLabel(pane.subtitle, 5, 12, ui::FontWeight::regular, Duvela::secondaryText));
    QVBoxLayout* blocks = nullptr;
    column->addWidget(card(&blocks, QMargins(14, 14, 14, 14), 18));

    std::vector<GlyphPainter> sizeGlyphs;
    for (const auto size : pane.textSizes)
        sizeGlyphs.push_back(textGlyph("あ", textSizeGlyphPoints(size)));
    blocks->addWidget(settingBlock("文字の大きさ", pane.resolution, pane.textSizeDetail,
                                   optionTilesRow(pane.textSizeTiles, sizeGlyphs,
                                                  [weak, sizes = pane.textSizes](std::size_t i) {
                                                      if (auto m = weak.lock())
                                                          m->setTextSize(sizes[i]);
                                                  })));

    std::vector<GlyphPainter> bars;
    for (int level = 1; level <= 3; ++level) bars.push_back(levelBarsGlyph(level));
    auto* quality = settingBlock("画質", std::nullopt, pane.qualityDetail,
                                 optionTilesRow(pane.qualityTiles, bars, [weak](std::size_t i) {
                                     if (auto m = weak.lock()) m->setQuality(allStreamQualities[i]);
                                 }));
    setPlainToolTip(quality, pane.qualityToolTip);
    blocks->addWidget(quality);

    const std::vector<GlyphPainter> sides = {placementGlyph(std::nullopt),
                                             placementGlyph(PhonePlacement::left),
                                             placementGlyph(PhonePlacement::right)};
    blocks->addWidget(settingBlock("iPhone を置く側", std::nullopt, pane.placementDetail,
                                   optionTilesRow(pane.placementTiles, sides,
                                                  [weak, choices = pane.placements](std::size_t i) {
                                                      if (auto m = weak.lock())
                                                          m->setPlacement(choices[i]);
                                                  })));
    column->addStretch(1);
    return root;
}

// Touch input needs the Accessibility permission: what to do, and the button that does it (ask
// for the permission, or relaunch once it was granted and only a relaunch makes it work).
QWidget* SettingsPaneWidget::pointerPermissionRow() {
    const auto& state = model_->state();
    const bool relaunch = state.pointerNeedsRelaunch;
    auto* row = new QWidget;
    row->setObjectName("pointerPermissionRow");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(new SymbolBox(relaunch ? "arrow.clockwise.circle" : "info.circle", 12,
                                  ui::FontWeight::semibold, Duvela::glow, QSize(16, 16)),
                    0, Qt::AlignTop);
    const std::string first = relaunch
                                  ? "開き直すと|使えます"
                                  : "タッチで|操作するには、|アクセシビリティの|許可が|必要です";
    const std::string second = relaunch ? "iPhone は|一度切れて、|つなぎ直します。"
                                        : "システム設定の|「プライバシーとセキュリティ」→|"
                                          "「アクセシビリティ」で|Duvela を|オンにします。";
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(phraseLabel(first, 1, 11, ui::FontWeight::medium, Duvela::text));
    texts->addWidget(phraseLabel(second, 1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    line->addLayout(texts, 1);
    const std::string title = !relaunch                                    ? "許可する"
                              : model_->updater().state().postponedVersion ? "更新を入れて開き直す"
                                                                           : "開き直す";
    auto* button = new ui::MacGlassButton(q(title), relaunch ? "arrow.clockwise" : "hand.tap");
    button->setObjectName("pointerPermissionButton");
    std::weak_ptr<MacAppModel> weak = model_;
    QObject::connect(button, &QAbstractButton::clicked, row, [this, weak, relaunch] {
        auto m = weak.lock();
        if (!m) return;
        if (!relaunch) {
            m->requestPointerAccess();
        } else if (!m->state().relaunching && actions_.relaunch) {
            actions_.relaunch();
        }
    });
    line->addWidget(button, 0, Qt::AlignTop);
    row->setAccessibleName(q(PhraseText::plainText(first) + " " + PhraseText::plainText(second)));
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
    const auto login = LoginToggleModel::of(state);
    rows->addWidget(settingToggle("ログイン時に開く", login.detail, std::nullopt, login.isOn,
                                  actions_.setLaunchAtLogin
                                      ? actions_.setLaunchAtLogin
                                      : std::function<void(bool)>([](bool) {}),
                                  false, login.enabled));
    if (login.showsApprovalButton) {
        auto* holder = new QWidget;
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(14, 0, 14, 10);
        auto* open = new ui::MacTextButton("システム設定を開く", std::string("gearshape"));
        QObject::connect(open, &QAbstractButton::clicked, holder, [this] {
            if (actions_.openLoginItemSettings) actions_.openLoginItemSettings();
        });
        line->addWidget(open);
        line->addStretch(1);
        rows->addWidget(holder);
    }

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
    line->addWidget(plainLabel("画面を残す時間", 13, ui::FontWeight::medium, Duvela::text, true),
                    1);
    auto* menu = new ui::PopUpMenu;
    menu->setObjectName("lingerMenu");
    menu->setAccessibleName(QStringLiteral("画面を残す時間"));
    const auto entries = lingerEntries(state.lingerSeconds);
    for (const auto& entry : entries) menu->addItem(q(entry.text), entry.seconds);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].seconds == state.lingerSeconds) menu->setCurrentIndex(static_cast<int>(i));
    QObject::connect(menu, &QComboBox::activated, linger, [weak, entries](int index) {
        auto m = weak.lock();
        if (!m || index < 0) return;
        if (const auto value =
                lingerWrite(entries[static_cast<std::size_t>(index)], m->state().lingerSeconds))
            m->set(&ModelState::lingerSeconds, *value);
    });
    line->addWidget(menu);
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
    rows->addWidget(settingDivider());
    rows->addWidget(settingToggle(
        "Wi-Fi が無い場所でも直接つなぐ", std::nullopt,
        "同じ Wi-Fi が|無い|場所でも、|Wi-Fi の|電波で|直接|つなぎます|（iPhone アプリ|1.1 "
        "以降。|イ"
        "ンターネットは|使いません）。|登録は|先に|同じ|ネットワークで|済ませます。|オンの間は、|"
        "近く"
        "の機器から、|この Mac の|コンピュータ名と|変わらない|識別子が|見えることが|あります。",
        state.directConnect, setter<MacAppModel>(model_, &ModelState::directConnect),
        actions_.expandsSettings));

    // A build without an update source has no update block.
    if (!actions_.support.checkForUpdates) {
        column->addStretch(1);
        return root;
    }
    column->addWidget(settingSection("アップデート", &rows));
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
    std::string when = "まだです";
    if (const auto at = updater.state().lastCheck) {
        const ReferenceDate date{std::chrono::duration<double>(at->time_since_epoch()).count() -
                                 ReferenceDate::unixOffset};
        when = deviceDateText(date, actions_.devicesContext.language,
                              actions_.devicesContext.utcOffset(date));
    }
    auto* whenLabel = plainLabel(when, 11, ui::FontWeight::regular, Duvela::secondaryText);
    whenLabel->setObjectName("lastCheck");
    checkLine->addWidget(whenLabel);
    checkLine->addStretch(1);
    auto* check = new ui::MacTextButton("今すぐ確認", std::string("arrow.clockwise"));
    check->setEnabled(updater.state().canCheck);
    QObject::connect(check, &QAbstractButton::clicked, this, [this] {
        model_->updater().set(&AppUpdater::State::pendingVersion, std::optional<std::string>());
        actions_.support.checkForUpdates();
    });
    checkLine->addWidget(check);
    rows->addWidget(lastCheck);
    column->addStretch(1);
    return root;
}

}  // namespace duvela::panes
