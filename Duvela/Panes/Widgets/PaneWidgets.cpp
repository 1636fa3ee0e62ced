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
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::panes {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QWidget* card(QVBoxLayout** layout, QMargins margins, int spacing) {
    auto* glass = new ui::GlassCard(nullptr, false, 16);
    *layout = new QVBoxLayout(glass);
    (*layout)->setContentsMargins(margins);
    (*layout)->setSpacing(spacing);
    return glass;
}

template <class Model>
std::function<void(bool)> setter(const std::shared_ptr<MacAppModel>& model,
                                 bool ModelState::*field) {
    return [weak = std::weak_ptr<MacAppModel>(model), field](bool on) {
        if (auto m = weak.lock()) m->set(field, on);
    };
}

// The nickname field: Return saves, Escape cancels, and the text never grows past 32
// user-perceived characters.
class NicknameField : public QLineEdit {
  public:
    std::function<void()> onSave;
    std::function<void()> onCancel;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            if (onSave) onSave();
            return;
        }
        if (event->key() == Qt::Key_Escape) {
            if (onCancel) onCancel();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
};

}  // namespace

ModelPane::ModelPane(std::shared_ptr<MacAppModel> model, PaneActions actions, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(std::move(actions)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    subscription_ = model_->subscribe([this] { rebuild(); });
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
    if (content_) {
        // Out of the tree at once; deleted once the event that caused the change has finished.
        content_->hide();
        layout_->removeWidget(content_);
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = build();
    layout_->addWidget(content_);
    content_->show();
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
    if (pane.showsPermissionRow) {
        auto* note = phraseLabel(
            "タッチで|操作するには、|システム設定の|「アクセシビリティ」で|Duvela "
            "を|許可してください。",
            1, 11, ui::FontWeight::regular, Duvela::secondaryText);
        rows->addWidget(inset(note, QMargins(14, 0, 14, 10)));
    }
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
    auto* menu = new QComboBox;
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
        // Without an updater behind it the button does nothing.
        if (!actions_.support.checkForUpdates) return;
        model_->updater().set(&AppUpdater::State::pendingVersion, std::optional<std::string>());
        actions_.support.checkForUpdates();
    });
    checkLine->addWidget(check);
    rows->addWidget(lastCheck);
    column->addStretch(1);
    return root;
}

QWidget* DevicesPaneWidget::deviceRow(const DeviceRowModel& row, bool allowed) {
    auto& rowState = rows_[row.id];
    const auto mode = rowState.mode();
    const bool normal = mode == DeviceRowState::Mode::normal;
    auto* widget = new QWidget;
    widget->setObjectName(q("device-" + row.id));
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(8);
    auto* main = new QHBoxLayout;
    main->setSpacing(12);
    main->addWidget(
        new SymbolBox("iphone", 16, ui::FontWeight::regular, Duvela::text, QSize(30, 30), 8));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    auto* name = plainLabel(row.displayName, 13, ui::FontWeight::medium, Duvela::text);
    name->setObjectName("deviceName");
    setPlainToolTip(name, row.toolTip);
    nameLine->addWidget(name);
    if (row.connected) {
        class Dot : public QWidget {
          protected:
            void paintEvent(QPaintEvent*) override {
                QPainter p(this);
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(Qt::NoPen);
                p.setBrush(ui::toQColor(Duvela::glow));
                p.drawEllipse(QRectF(rect()));
            }
        };
        auto* glow = new Dot;
        glow->setFixedSize(6, 6);
        glow->setAccessibleName(QStringLiteral("つながっています"));
        nameLine->addWidget(glow);
    }
    nameLine->addStretch(1);
    texts->addLayout(nameLine);
    for (const auto& detail : row.detailLines)
        texts->addWidget(plainLabel(detail, 11, ui::FontWeight::regular, Duvela::secondaryText));
    if (row.sharedKey)
        texts->addWidget(
            phraseLabel("共通の鍵で|つないでいます。|iPhone の|Duvela を|最新にして|つな"
                        "ぐと、|iPhone ごとの鍵に|変わります。",
                        1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    main->addLayout(texts, 1);
    const auto id = row.id;
    if (normal) {
        class Pencil : public QAbstractButton {
          protected:
            void paintEvent(QPaintEvent*) override {
                QPainter p(this);
                p.setRenderHint(QPainter::Antialiasing);
                if (!isEnabled()) p.setOpacity(0.4);
                ui::paintSymbol(p, "pencil", QRectF(5.5, 5.5, 11, 11),
                                ui::toQColor(Duvela::secondaryText), ui::FontWeight::semibold);
            }
        };
        auto* rename = new Pencil;
        rename->setObjectName("renameButton");
        rename->setFixedSize(22, 22);
        rename->setToolTip(QStringLiteral("この Mac での呼び名を付ける"));
        rename->setAccessibleName(q(row.renameLabel));
        rename->setEnabled(allowed);
        QObject::connect(
            rename, &QAbstractButton::clicked, this, [this, id, nickname = row.nickname] {
                if (rows_[id].startEditing(nickname, destructiveActionsAllowed(model_->state())))
                    rebuild();
            });
        main->addWidget(rename);
        auto* remove = new ui::MacTextButton("登録を消す");
        remove->setObjectName("removeButton");
        remove->setAccessibleName(q(row.removeLabel));
        remove->setEnabled(allowed);
        QObject::connect(remove, &QAbstractButton::clicked, this, [this, id] {
            if (rows_[id].startConfirming(destructiveActionsAllowed(model_->state()))) rebuild();
        });
        main->addWidget(remove);
    }
    column->addLayout(main);

    if (mode == DeviceRowState::Mode::editing) {
        auto* editor = new QVBoxLayout;
        editor->setContentsMargins(42, 0, 0, 0);
        editor->setSpacing(6);
        auto* field = new NicknameField;
        field->setObjectName("nicknameField");
        field->setAccessibleName(QStringLiteral("この Mac での呼び名"));
        field->setPlaceholderText(q(row.name));
        field->setText(q(rowState.draft()));
        QObject::connect(field, &QLineEdit::textEdited, field,
                         [this, id, field](const QString& text) {
                             rows_[id].editDraft(text.toStdString());
                             const QString capped = q(rows_[id].draft());
                             if (capped != text) field->setText(capped);
                         });
        const auto save = [this, id] {
            if (rows_[id].save(id, actions_.devices, destructiveActionsAllowed(model_->state())))
                rebuild();
        };
        const auto cancel = [this, id] {
            rows_[id].cancel();
            rebuild();
        };
        field->onSave = save;
        field->onCancel = cancel;
        editor->addWidget(field);
        editor->addWidget(
            phraseLabel("この Mac の|一覧と|メニューに、|この名前で|出ます。|空欄なら|元の"
                        "名前に|戻ります。|iPhone へは|送りません。",
                        1, 11, ui::FontWeight::regular, Duvela::secondaryText));
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(14);
        auto* saveButton = new ui::MacTextButton("保存", std::string("checkmark"));
        saveButton->setObjectName("saveButton");
        QObject::connect(saveButton, &QAbstractButton::clicked, this, save);
        auto* cancelButton = new ui::MacTextButton("やめる");
        QObject::connect(cancelButton, &QAbstractButton::clicked, this, cancel);
        buttons->addWidget(saveButton);
        buttons->addWidget(cancelButton);
        buttons->addStretch(1);
        editor->addLayout(buttons);
        column->addLayout(editor);
        field->setFocus();
    } else if (normal) {
        auto* viewOnly = new QWidget;
        setPlainToolTip(viewOnly,
                        "オンにすると、映像は送りますが、この iPhone "
                        "からのタッチとキーボードの操作は受け付けません。");
        auto* line = new QHBoxLayout(viewOnly);
        line->setContentsMargins(42, 0, 0, 0);
        line->setSpacing(8);
        auto* words = new QVBoxLayout;
        words->setSpacing(1);
        words->addWidget(
            plainLabel("この iPhone は表示だけ", 12, ui::FontWeight::regular, Duvela::text));
        if (row.viewOnly)
            words->addWidget(
                phraseLabel("この iPhone からの|タッチと|キーボードの|操作は|受け付けません。", 1,
                            11, ui::FontWeight::regular, Duvela::secondaryText));
        line->addLayout(words, 1);
        auto* toggle = new SwitchButton(row.viewOnlyLabel, true);
        toggle->setObjectName("viewOnlySwitch");
        toggle->setAccessibleDescription(QStringLiteral(
            "オンにすると、映像は送りますが、この iPhone からの操作は受け付けません"));
        toggle->setChecked(row.viewOnly);
        toggle->setEnabled(allowed);
        QObject::connect(toggle, &QAbstractButton::toggled, this, [this, id](bool on) {
            if (destructiveActionsAllowed(model_->state()) && actions_.devices.setViewOnly)
                actions_.devices.setViewOnly(id, on);
        });
        line->addWidget(toggle, 0, Qt::AlignTop);
        column->addWidget(viewOnly);
    } else {
        auto* question =
            phraseLabel(row.removalQuestion, 1, 11, ui::FontWeight::regular, Duvela::text);
        question->setObjectName("removalQuestion");
        column->addWidget(inset(question, QMargins(42, 0, 0, 0)));
        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(42, 0, 0, 0);
        buttons->setSpacing(14);
        auto* confirm = new ui::MacTextButton("消す", std::string("trash"));
        confirm->setObjectName("confirmRemove");
        confirm->setAccessibleName(q(row.confirmRemoveLabel));
        confirm->setEnabled(allowed);
        QObject::connect(confirm, &QAbstractButton::clicked, this, [this, id] {
            if (rows_[id].confirmRemoval(id, actions_.devices,
                                         destructiveActionsAllowed(model_->state())))
                rebuild();
        });
        auto* cancel = new ui::MacTextButton("やめる");
        QObject::connect(cancel, &QAbstractButton::clicked, this, [this, id] {
            rows_[id].cancel();
            rebuild();
        });
        buttons->addWidget(confirm);
        buttons->addWidget(cancel);
        buttons->addStretch(1);
        column->addLayout(buttons);
    }
    return widget;
}

QWidget* DevicesPaneWidget::build() {
    const auto pane = DevicesPaneModel::of(*model_, actions_.devicesContext);
    // The nickname scene shows the first phone's editor open.
    if (!demoEditorOpened_ && model_->demo() == "devices-nickname-edit" && !pane.rows.empty()) {
        demoEditorOpened_ = true;
        rows_[pane.rows.front().id].startEditing(pane.rows.front().nickname, true);
    }
    auto weak = std::weak_ptr<MacAppModel>(model_);
    QVBoxLayout* column = nullptr;
    auto* root = paneColumn(&column);
    column->addWidget(new PaneHeader("登録した iPhone", [weak] {
        if (auto m = weak.lock()) m->set(&ModelState::showDevices, false);
    }));
    QVBoxLayout* inner = nullptr;
    if (pane.rows.empty()) {
        column->addWidget(card(&inner, QMargins(14, 14, 14, 14), 10));
        inner->addWidget(
            phraseLabel("まだ|登録した|iPhone は|ありません。|iPhone の|Duvela で、|この Mac "
                        "の|QR を|読み取ると、|ここに|並びます。",
                        1, 12, ui::FontWeight::regular, Duvela::secondaryText));
        auto* add = new ui::MacGlassButton("iPhone を追加", std::string("qrcode"));
        QObject::connect(add, &QAbstractButton::clicked, this, [weak] {
            if (auto m = weak.lock()) openPairingFromDevices(*m);
        });
        inner->addWidget(add, 0, Qt::AlignLeft);
    } else {
        column->addWidget(card(&inner, QMargins(0, 0, 0, 0), 0));
        for (std::size_t i = 0; i < pane.rows.size(); ++i) {
            if (i > 0) inner->addWidget(settingDivider(56));
            inner->addWidget(deviceRow(pane.rows[i], pane.destructiveEnabled));
        }
        auto* note = phraseLabel("登録を消した|iPhone は、|QR を|読み取り直すまで|つながりません。",
                                 1, 11, ui::FontWeight::regular, Duvela::secondaryText);
        column->addWidget(inset(note, QMargins(4, 0, 4, 0)));
    }
    column->addWidget(card(&inner, QMargins(14, 10, 14, 10), 8));
    if (!rotate_.confirming()) {
        auto* erase =
            new ui::MacTextButton("すべての登録を消す", std::string("arrow.triangle.2.circlepath"));
        erase->setObjectName("eraseAll");
        erase->setEnabled(pane.destructiveEnabled);
        QObject::connect(erase, &QAbstractButton::clicked, this, [this] {
            if (rotate_.ask(destructiveActionsAllowed(model_->state()))) rebuild();
        });
        inner->addWidget(erase, 0, Qt::AlignLeft);
    } else {
        auto* question = phraseLabel(
            "すべての|iPhone の|登録を消します。|今まで登録した|iPhone は、|もう一"
            "度|QR を|読み取るまで|つながりません。|つながっている|iPhone も|切"
            "れます。",
            5, 11, ui::FontWeight::regular, Duvela::text);
        question->setObjectName("eraseQuestion");
        inner->addWidget(question);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(14);
        auto* confirm =
            new ui::MacTextButton("すべて消す", std::string("arrow.triangle.2.circlepath"));
        confirm->setObjectName("eraseConfirm");
        confirm->setEnabled(pane.destructiveEnabled);
        QObject::connect(confirm, &QAbstractButton::clicked, this, [this] {
            if (rotate_.eraseAll(actions_.devices, destructiveActionsAllowed(model_->state())))
                rebuild();
        });
        auto* cancel = new ui::MacTextButton("やめる");
        cancel->setObjectName("eraseCancel");
        QObject::connect(cancel, &QAbstractButton::clicked, this, [this] {
            rotate_.cancel();
            rebuild();
        });
        buttons->addWidget(confirm);
        buttons->addWidget(cancel);
        buttons->addStretch(1);
        inner->addLayout(buttons);
    }
    column->addStretch(1);
    return root;
}

}  // namespace duvela::panes

namespace duvela::panes {
namespace {

// The code drawn pixel-exact: a whole number of device pixels per module, never smoothed.
class QRBlock : public QWidget {
  public:
    explicit QRBlock(QImage image) : image_(std::move(image)) { setFixedSize(212, 212); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()), 14, 14);
        if (image_.isNull()) return;
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        const double ratio = devicePixelRatioF();
        const int devicePixels = static_cast<int>(188 * ratio);
        const int scale = std::max(1, devicePixels / std::max(1, image_.width()));
        const double side = scale * image_.width() / ratio;
        const QRectF target(12 + (188 - side) / 2, 12 + (188 - side) / 2, side, side);
        p.drawImage(target, image_);
    }

  private:
    QImage image_;
};

class StepNumber : public QWidget {
  public:
    explicit StepNumber(int number) : number_(number) { setFixedSize(18, 18); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ui::toQColor(Duvela::text));
        p.drawEllipse(QRectF(rect()));
        p.setPen(Qt::black);
        p.setFont(ui::uiFont(11, ui::FontWeight::bold));
        p.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }

  private:
    int number_;
};

QWidget* stepLine(int number, const std::string& text) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new StepNumber(number), 0, Qt::AlignTop);
    row->addWidget(phraseLabel(text, 1, 12, ui::FontWeight::regular, Duvela::text), 1);
    return line;
}

}  // namespace

PairingPaneWidget::PairingPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                                     QWidget* parent)
    : ModelPane(model, std::move(actions), parent), autoClose_(model) {}

void PairingPaneWidget::showEvent(QShowEvent* event) {
    ModelPane::showEvent(event);
    if (actions_.pairing.openScreen) actions_.pairing.openScreen("menu");
}

void PairingPaneWidget::hideEvent(QHideEvent* event) {
    ModelPane::hideEvent(event);
    if (actions_.pairing.closeScreen) actions_.pairing.closeScreen("menu");
}

QWidget* PairingPaneWidget::build() {
    const auto& pairing = actions_.pairing;
    std::optional<QImage> image;
    PairingFacts facts = pairing.facts ? pairing.facts() : PairingFacts{};
    if (facts.qrShown && pairing.qrImage) image = pairing.qrImage();
    facts.hasImage = image && !image->isNull();
    const auto pane = PairingPaneModel::of(*model_, facts);
    auto weak = std::weak_ptr<MacAppModel>(model_);
    QVBoxLayout* column = nullptr;
    auto* root = paneColumn(&column);
    column->addWidget(new PaneHeader("iPhone を追加", [weak] {
        if (auto m = weak.lock()) m->set(&ModelState::showPairing, false);
    }));
    auto* steps = new QVBoxLayout;
    steps->setSpacing(6);
    steps->addWidget(stepLine(1, pane.stepOne));
    auto* install = plainLabel("iPhone にまだ Duvela が無いときは", 11, ui::FontWeight::regular,
                               Duvela::secondaryText);
    steps->addWidget(inset(install, QMargins(26, 0, 0, 0)));
    steps->addWidget(stepLine(2, pane.stepTwo));
    column->addLayout(steps);

    auto* area = new QVBoxLayout;
    area->setSpacing(10);
    area->setAlignment(Qt::AlignHCenter);
    const auto secondary = [](const std::string& text, double spacing) {
        return phraseLabel(text, spacing, 12, ui::FontWeight::regular, Duvela::secondaryText);
    };
    switch (pane.state) {
        case PairingQRState::acceptingOff: {
            area->addWidget(
                secondary("QR を|出すには、|「iPhone からの|接続を受け入れる」を|オンにして"
                          "ください。",
                          5));
            auto* on = new ui::MacPrimaryButton("受け入れをオンにする", true);
            on->setObjectName("turnOnAccepting");
            on->setEnabled(pane.turnOnEnabled);
            QObject::connect(on, &QAbstractButton::clicked, this,
                             [this] { flipAccepting(*model_, true, actions_.devices); });
            area->addWidget(on, 0, Qt::AlignHCenter);
            break;
        }
        case PairingQRState::noAddress: {
            auto* text = secondary(
                "この Mac の|ネットワークの|アドレスが|見つかりません。|Mac を|Wi-Fi "
                "か|有線 LAN に|つなぐと、|QR が|出ます。",
                1);
            text->setMinimumHeight(120);
            area->addWidget(text);
            break;
        }
        case PairingQRState::progress:
        case PairingQRState::expired: {
            auto* text =
                secondary(pane.state == PairingQRState::expired ? "QR の|期限が|切れました。"
                                                                : "iPhone を|登録しています…",
                          1);
            text->setMinimumHeight(212);
            area->addWidget(text);
            break;
        }
        case PairingQRState::qrShown: {
            auto* block = new QRBlock(*image);
            block->setObjectName("qrBlock");
            block->setAccessibleName(QString::fromStdString(pane.qrAccessibilityLabel));
            area->addWidget(block, 0, Qt::AlignHCenter);
            auto* hide = new ui::MacTextButton("QR を隠す", std::string("eye.slash"));
            QObject::connect(hide, &QAbstractButton::clicked, this, [this] {
                if (actions_.pairing.hideQR) actions_.pairing.hideQR();
            });
            area->addWidget(hide, 0, Qt::AlignHCenter);
            break;
        }
        case PairingQRState::qrHidden: {
            auto* hidden = secondary("QR は|隠しています。", 1);
            hidden->setMinimumHeight(212);
            area->addWidget(hidden);
            break;
        }
        case PairingQRState::unavailable: {
            auto* text = secondary("QR を|用意できませんでした。", 1);
            text->setMinimumHeight(180);
            area->addWidget(text);
            auto* retry = new ui::MacGlassButton("もう一度試す", std::string("arrow.clockwise"));
            QObject::connect(retry, &QAbstractButton::clicked, this, [this] {
                if (actions_.pairing.retry) actions_.pairing.retry();
            });
            area->addWidget(retry, 0, Qt::AlignHCenter);
            break;
        }
        case PairingQRState::preparing: {
            auto* text = plainLabel("QR を用意しています…", 12, ui::FontWeight::regular,
                                    Duvela::secondaryText);
            text->setMinimumHeight(212);
            text->setAlignment(Qt::AlignCenter);
            area->addWidget(text);
            break;
        }
    }
    auto* name = plainLabel(pane.macName, 12, ui::FontWeight::medium, Duvela::text);
    name->setObjectName("macName");
    area->addWidget(name, 0, Qt::AlignHCenter);
    if (pane.showsLargeButton) {
        auto* large =
            new ui::MacTextButton("大きく表示", std::string("arrow.up.left.and.arrow.down.right"));
        QObject::connect(large, &QAbstractButton::clicked, this, [this] {
            if (actions_.pairing.openLarge) actions_.pairing.openLarge();
        });
        area->addWidget(large, 0, Qt::AlignHCenter);
    }
    column->addLayout(area);
    column->addWidget(
        phraseLabel("この QR は、|このページを|開いている間だけ|使えます。|登録したい|"
                    "iPhone にだけ|見せてください。",
                    1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    auto* help = new ui::MacTextButton("つながらないとき", std::string("questionmark.circle"));
    QObject::connect(help, &QAbstractButton::clicked, this, [this] {
        if (actions_.pairing.openHelp) actions_.pairing.openHelp();
    });
    column->addWidget(help, 0, Qt::AlignLeft);
    column->addStretch(1);
    return root;
}

}  // namespace duvela::panes

namespace duvela::panes {

QWidget* AcceptRowWidget::build() {
    const auto row = AcceptRowModel::of(model_->state());
    auto* card = new ui::GlassCard(nullptr, false, 16);
    auto* line = new QHBoxLayout(card);
    line->setContentsMargins(14, 11, 14, 11);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(
        plainLabel("iPhone からの接続を受け入れる", 13, ui::FontWeight::medium, Duvela::text));
    texts->addWidget(
        phraseLabel(row.subtitle, 1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    line->addLayout(texts, 1);
    auto* toggle = new SwitchButton("iPhone からの接続を受け入れる");
    toggle->setObjectName("acceptSwitch");
    toggle->setChecked(row.isOn);
    toggle->setEnabled(row.enabled);
    QObject::connect(toggle, &QAbstractButton::toggled, this,
                     [this](bool on) { flipAccepting(*model_, on, actions_.devices); });
    line->addWidget(toggle);
    return card;
}

PairCardWidget::PairCardWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                               std::function<bool()> hasPairedOnce, QWidget* parent)
    : ModelPane(std::move(model), std::move(actions), parent),
      hasPairedOnce_(std::move(hasPairedOnce)) {}

QWidget* PairCardWidget::build() {
    auto weak = std::weak_ptr<MacAppModel>(model_);
    const auto open = [weak] {
        if (auto m = weak.lock()) openPairing(*m);
    };
    const bool pairedOnce = hasPairedOnce_ && hasPairedOnce_();
    if (pairCardForm(model_->demo(), pairedOnce) == PairCardForm::first) {
        QVBoxLayout* column = nullptr;
        auto* glass = new ui::GlassCard(nullptr, false, 16);
        column = new QVBoxLayout(glass);
        column->setContentsMargins(14, 14, 14, 14);
        column->setSpacing(10);
        column->addWidget(plainLabel("はじめに、iPhone を登録します", 13, ui::FontWeight::semibold,
                                     Duvela::text));
        column->addWidget(
            phraseLabel("iPhone の|Duvela で|「QR を読み取る」を押し、|この Mac の|QR "
                        "を|読み取ります。|同じネットワークに|いる必要が|あります。",
                        1, 11, ui::FontWeight::regular, Duvela::secondaryText));
        auto* add = new ui::MacPrimaryButton("iPhone を追加", true);
        add->setObjectName("addPhone");
        QObject::connect(add, &QAbstractButton::clicked, this, open);
        column->addWidget(add, 0, Qt::AlignLeft);
        return glass;
    }
    return settingsLinkRow("qrcode", "iPhone を追加",
                           {"新しい iPhone は、QR を読み取って登録します"}, false, "chevron.right",
                           open);
}

}  // namespace duvela::panes

#include <QClipboard>
#include <QGuiApplication>

#include "Duvela/Panes/Core/ReportPaneModel.h"
#include "DuvelaUI/Core/DuvelaShare.h"

namespace duvela::panes {
namespace {

QWidget* reportItem(const std::string& symbol, const std::string& text) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(
        new SymbolBox(symbol, 11, ui::FontWeight::semibold, Duvela::secondaryText, QSize(16, 16)),
        0, Qt::AlignTop);
    row->addWidget(phraseLabel(text, 1, 12, ui::FontWeight::regular, Duvela::text), 1);
    return line;
}

QWidget* reportParagraph(const std::string& title, const std::optional<std::string>& text,
                         bool indent) {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(indent ? 24 : 0, indent ? 0 : 4, 0, 0);
    column->setSpacing(2);
    column->addWidget(plainLabel(title, 12, ui::FontWeight::semibold, Duvela::text));
    if (text)
        column->addWidget(
            phraseLabel(*text, 1, 12, ui::FontWeight::regular, Duvela::secondaryText));
    return block;
}

}  // namespace

ReportPaneWidget::ReportPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                                   QWidget* parent)
    : ModelPane(model, std::move(actions), parent),
      showsContents_(model->demo() == "report-contents") {}

QWidget* ReportPaneWidget::build() {
    const auto& state = model_->state();
    const auto pane = ReportPaneModel::of(state);
    auto weak = std::weak_ptr<MacAppModel>(model_);
    const auto& report = actions_.report;
    QVBoxLayout* column = nullptr;
    auto* root = paneColumn(&column);
    column->addWidget(new PaneHeader("不具合を報告", [weak] {
        if (auto m = weak.lock()) m->set(&ModelState::showReport, false);
    }));
    column->addWidget(
        phraseLabel("ログと|クラッシュの|記録を|1 つの|ファイルに|まとめます。|自動では|"
                    "送りません。",
                    5, 12, ui::FontWeight::regular, Duvela::secondaryText));
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(8);
    auto* mail = new ui::MacPrimaryButton(QString::fromStdString(pane.primaryTitle), true);
    mail->setObjectName("buildMail");
    mail->setEnabled(pane.buildEnabled);
    QObject::connect(mail, &QAbstractButton::clicked, this, [report] {
        if (report.build) report.build(true);
    });
    auto* file = new ui::MacGlassButton("ファイルだけ作る（Finder に表示）", std::string("folder"));
    file->setObjectName("buildFile");
    file->setEnabled(pane.buildEnabled);
    QObject::connect(file, &QAbstractButton::clicked, this, [report] {
        if (report.build) report.build(false);
    });
    buttons->addWidget(mail, 0, Qt::AlignHCenter);
    buttons->addWidget(file, 0, Qt::AlignHCenter);
    column->addLayout(buttons);

    if (pane.result == ReportResult::failed) {
        column->addWidget(
            phraseLabel(pane.failureText, 5, 11, ui::FontWeight::regular, Duvela::warning));
    } else if (pane.result == ReportResult::ready) {
        const auto* ready = std::get_if<ReportState::Ready>(&state.reportState.value);
        auto* block = new QVBoxLayout;
        block->setSpacing(6);
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        line->addWidget(new SymbolBox("checkmark.circle.fill", 11, ui::FontWeight::medium,
                                      Duvela::text, QSize(12, 12)));
        auto* name = plainLabel(pane.readyLine, 11, ui::FontWeight::medium, Duvela::text);
        name->setObjectName("readyLine");
        line->addWidget(name, 1);
        block->addLayout(line);
        block->addWidget(phraseLabel(pane.readyExplanation, 5, 11, ui::FontWeight::regular,
                                     Duvela::secondaryText));
        auto* actionsRow = new QHBoxLayout;
        actionsRow->setSpacing(14);
        auto* reveal = new ui::MacTextButton("Finder で表示", std::string("folder"));
        QObject::connect(reveal, &QAbstractButton::clicked, this, [report, url = ready->url] {
            if (report.reveal) report.reveal(url);
        });
        auto* save = new ui::MacTextButton("別の場所に保存…", std::string("square.and.arrow.down"));
        save->setEnabled(pane.saveCopyEnabled);
        QObject::connect(save, &QAbstractButton::clicked, this, [report, url = ready->url] {
            if (report.saveCopy) report.saveCopy(url);
        });
        actionsRow->addWidget(reveal);
        actionsRow->addWidget(save);
        actionsRow->addStretch(1);
        block->addLayout(actionsRow);
        block->addWidget(
            phraseLabel("「別の場所に保存」の|コピーは、|Duvela を|開き直しても|残ります。", 1, 11,
                        ui::FontWeight::regular, Duvela::secondaryText));
        if (pane.copy == ReportCopyResult::saved) {
            const auto* saved = std::get_if<ReportCopyState::Saved>(&state.reportCopy.value);
            block->addWidget(plainLabel(pane.copyLine, 11, ui::FontWeight::medium, Duvela::text));
            auto* show =
                new ui::MacTextButton("保存したコピーを Finder で表示", std::string("folder"));
            QObject::connect(show, &QAbstractButton::clicked, this, [report, url = saved->url] {
                if (report.reveal) report.reveal(url);
            });
            block->addWidget(show, 0, Qt::AlignLeft);
        } else if (pane.copy == ReportCopyResult::failed) {
            block->addWidget(
                phraseLabel(pane.copyFailureText, 5, 11, ui::FontWeight::regular, Duvela::warning));
        }
        column->addLayout(block);
    }
    column->addWidget(reportItem("eye.slash", "画面の映像や、|ほかのアプリの|内容は|入りません。"));
    auto* disclose = new ui::MacTextButton(
        "ファイルに入るもの", std::string(showsContents_ ? "chevron.up" : "chevron.down"));
    QObject::connect(disclose, &QAbstractButton::clicked, this, [this] {
        showsContents_ = !showsContents_;
        rebuild();
    });
    column->addWidget(disclose, 0, Qt::AlignLeft);
    if (showsContents_) {
        const std::size_t logs = model_->isDemo() ? 5 : (report.logCount ? report.logCount() : 0);
        const std::size_t crashes =
            model_->isDemo() ? 1 : (report.crashCount ? report.crashCount() : 0);
        QVBoxLayout* inner = nullptr;
        column->addWidget(card(&inner, QMargins(14, 14, 14, 14), 10));
        inner->addWidget(reportItem("doc.text", reportLogEntry(logs)));
        inner->addWidget(reportParagraph("機器と接続",
                                         "この Mac の名前、|つないだ iPhone の|名前と機種と|iOS "
                                         "の|バージョン、|ネットワークの|アドレ"
                                         "ス、|つなぎ方の|設定と|種類（Wi-Fi・有線・直接の通信の|"
                                         "別と数）、|ファイアウォールの|設定の"
                                         "状態、|電源と|ふたの状態、|通信の記録",
                                         true));
        inner->addWidget(
            reportParagraph("Mac と iPhone の負荷",
                            "Mac の|負荷の状態（GPU の使用率、|熱の状態、|Duvela の|メモリと|CPU "
                            "の使用率）、|iPhone "
                            "の|負荷と|電池の状態（熱の状態、|Duvela の|CPU "
                            "と|メモリの使用量、|電池の残量、|充電中か、|"
                            "低電力モードか、|「iPhone "
                            "の画面を|なめらかに」が|オンか、|映像の|デコードに|かかった時間）",
                            true));
        inner->addWidget(reportParagraph(
            "ウインドウと操作",
            "iPhone "
            "用の画面に|置いた|ウインドウの|番号と|位置・|大きさ|（アプリの名前と|ウインドウの題"
            "は|入りません）、|iPhone "
            "からの|タッチの|操作の記録|（種類と|回数と|結果。|触れた位置は|入"
            "りません）、|iPhone "
            "からの|キーボードの|記録（数と|結果。|打った文字の|中身は|入りません）",
            true));
        inner->addWidget(reportParagraph("クラッシュと設定", std::nullopt, false));
        inner->addWidget(reportItem("exclamationmark.triangle", reportCrashEntry(crashes)));
        inner->addWidget(
            reportItem("desktopcomputer",
                       "Mac の|機種と|macOS の|バージョン、|この Mac の名前、|Duvela の"
                       "設定、|アクセシビリティの|許可の状態"));
    }
    auto* mark = new QVBoxLayout;
    mark->setSpacing(4);
    auto* markButton = new ui::MacTextButton("問題の時刻を記録", std::string("flag"));
    setPlainToolTip(markButton,
                    "Mac の記録に、今の時刻と照合番号を残します。不具合の報告に入ります"
                    "（画面や打った文字は入りません）。");
    QObject::connect(markButton, &QAbstractButton::clicked, this, [report] {
        if (report.markProblem) report.markProblem();
    });
    mark->addWidget(markButton, 0, Qt::AlignLeft);
    if (pane.markLine) {
        mark->addWidget(
            plainLabel(*pane.markLine, 11, ui::FontWeight::regular, Duvela::secondaryText));
        if (pane.markSentLine)
            mark->addWidget(phraseLabel("iPhone の|記録にも|同じ番号を|送りました。", 1, 11,
                                        ui::FontWeight::regular, Duvela::secondaryText));
    } else {
        mark->addWidget(
            phraseLabel("困ったことが|起きたら、|すぐに|押してください。|報告に、|その時刻と|"
                        "照合番号が|入ります。",
                        1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    }
    column->addLayout(mark);
    column->addWidget(
        phraseLabel("つながらない・途切れる|ご相談は、|iPhone の Duvela "
                    "の|「設定」→|「不具合を報告」でも|報告して"
                    "ください|（iPhone が|Mac を|探した|記録は、|iPhone に|だけ|あります）。",
                    1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    column->addWidget(
        phraseLabel("Web の|メール（Gmail など）では、|「ファイルだけ作る」で|できたファイル"
                    "を|添付してください。",
                    1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    auto* contact = new QHBoxLayout;
    contact->setSpacing(6);
    contact->addWidget(
        plainLabel("問い合わせ先", 11, ui::FontWeight::regular, Duvela::secondaryText));
    const auto address = DuvelaShare::supportAddress();
    auto* addressLabel = plainLabel(address, 11, ui::FontWeight::regular, Duvela::text);
    addressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    contact->addWidget(addressLabel);
    contact->addStretch(1);
    class CopyButton : public QAbstractButton {
      public:
        explicit CopyButton(bool copied) : copied_(copied) { setFixedSize(16, 16); }

      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            ui::paintSymbol(p, copied_ ? "checkmark" : "doc.on.doc", QRectF(2.5, 2.5, 11, 11),
                            ui::toQColor(Duvela::secondaryText), ui::FontWeight::semibold);
        }

      private:
        bool copied_;
    };
    auto* copy = new CopyButton(copied_);
    copy->setObjectName("copyAddress");
    copy->setToolTip(QStringLiteral("メールアドレスをコピー"));
    copy->setAccessibleName(copied_ ? QStringLiteral("コピーしました")
                                    : QStringLiteral("メールアドレスをコピー"));
    QObject::connect(copy, &QAbstractButton::clicked, this, [this, address] {
        QGuiApplication::clipboard()->setText(QString::fromStdString(address));
        copied_ = true;
        rebuild();
    });
    contact->addWidget(copy);
    column->addLayout(contact);
    column->addStretch(1);
    return root;
}

}  // namespace duvela::panes

#include <QMessageBox>
#include <QPushButton>

namespace duvela::panes {
namespace {

// The first arrangement whose width fits: all in one row, else the last control on a line of
// its own.
class FittingFooter : public QWidget {
  public:
    FittingFooter(std::vector<QWidget*> leading, QWidget* trailing)
        : leading_(std::move(leading)), trailing_(trailing) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(4, 0, 4, 0);
        column->setSpacing(6);
        row_ = new QHBoxLayout;
        row_->setSpacing(14);
        for (auto* w : leading_) row_->addWidget(w);
        row_->addStretch(1);
        column->addLayout(row_);
        row_->addWidget(trailing_);
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        int needed = 8 + 8 + trailing_->sizeHint().width();
        for (auto* w : leading_) needed += w->sizeHint().width() + 14;
        const bool fits = needed <= width();
        if (fits == inRow_) return;
        inRow_ = fits;
        auto* column = static_cast<QVBoxLayout*>(layout());
        if (fits) {
            column->removeWidget(trailing_);
            row_->addWidget(trailing_);
        } else {
            row_->removeWidget(trailing_);
            column->addWidget(trailing_, 0, Qt::AlignLeft);
        }
    }

  private:
    std::vector<QWidget*> leading_;
    QWidget* trailing_;
    QHBoxLayout* row_;
    bool inRow_ = true;
};

class ImageBlock : public QWidget {
  public:
    ImageBlock(QImage image, int side, int margin, double radius)
        : image_(std::move(image)), side_(side), margin_(margin), radius_(radius) {
        setFixedSize(side + 2 * margin, side + 2 * margin);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()), radius_, radius_);
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        const double ratio = devicePixelRatioF();
        const int scale =
            std::max(1, static_cast<int>(side_ * ratio) / std::max(1, image_.width()));
        const double drawn = scale * image_.width() / ratio;
        p.drawImage(
            QRectF(margin_ + (side_ - drawn) / 2, margin_ + (side_ - drawn) / 2, drawn, drawn),
            image_);
    }

  private:
    QImage image_;
    int side_, margin_;
    double radius_;
};

}  // namespace

QWidget* shareSitePopover(const SupportSlots& support) {
    auto* popover = new ui::GlassCard(nullptr, true, 14);
    popover->setObjectName("shareSitePopover");
    popover->setFixedWidth(260);
    auto* column = new QVBoxLayout(popover);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    if (support.shareQRImage) {
        if (const auto image = support.shareQRImage(); image && !image->isNull()) {
            auto* block = new ImageBlock(*image, 180, 10, 12);
            block->setAccessibleName(QStringLiteral("Duvela のサイトの QR"));
            column->addWidget(block, 0, Qt::AlignHCenter);
        }
    }
    column->addWidget(
        phraseLabel("近くの人の|iPhone の|「カメラ」で|読み取ると、|Duvela の|サイトが|開き"
                    "ます。|iPhone を|登録する|QR では|ありません。",
                    1, 12, ui::FontWeight::regular, Duvela::text));
    auto* address = plainLabel(support.siteURL, 11, ui::FontWeight::regular, Duvela::secondaryText);
    QFont mono = address->font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("monospace"));
    address->setFont(mono);
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(address);
    column->addWidget(new ui::MacTextButton("ほかの方法で送る", std::string("square.and.arrow.up")),
                      0, Qt::AlignLeft);
    return popover;
}

QMessageBox* removalAlertBox(const std::string& message, const std::string& informative,
                             const std::vector<std::string>& buttons, QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(message));
    box->setInformativeText(QString::fromStdString(informative));
    QPushButton* last = nullptr;
    for (const auto& title : buttons)
        last = box->addButton(QString::fromStdString(title), QMessageBox::ActionRole);
    // The destructive choice is never what Return or Escape picks.
    if (last && buttons.size() > 1) {
        box->setDefaultButton(last);
        box->setEscapeButton(last);
    }
    return box;
}

void SupportPaneWidget::setShowsShareQR(bool shows) {
    if (shows == showShareQR_) return;
    showShareQR_ = shows;
    rebuild();
}

QWidget* SupportPaneWidget::build() {
    const auto& state = model_->state();
    auto weak = std::weak_ptr<MacAppModel>(model_);
    const auto& support = actions_.support;
    QVBoxLayout* column = nullptr;
    auto* root = paneColumn(&column);
    column->addWidget(new PaneHeader("サポート", [weak] {
        if (auto m = weak.lock()) m->set(&ModelState::showSupportPage, false);
    }));
    QVBoxLayout* rows = nullptr;
    column->addWidget(card(&rows, QMargins(0, 0, 0, 0), 0));
    rows->addWidget(settingsLinkRow("questionmark.circle", "使い方とサポート", {""}, true,
                                    "arrow.up.right", [support] {
                                        if (support.openSitePath) support.openSitePath("support/");
                                    }));
    rows->addWidget(settingDivider());
    auto* report = settingsLinkRow("envelope", "不具合を報告", {""}, true, "chevron.right", [weak] {
        if (auto m = weak.lock()) m->set(&ModelState::showReport, true);
    });
    setPlainToolTip(report, "ログとクラッシュの記録を添付して問い合わせ");
    rows->addWidget(report);
    rows->addWidget(settingDivider());
    rows->addWidget(settingsLinkRow("doc.text.magnifyingglass", "ログを表示", {""}, true,
                                    "arrow.up.right", [support] {
                                        if (support.revealRunLog) support.revealRunLog();
                                    }));
    rows->addWidget(settingDivider());
    auto* share = settingsLinkRow("qrcode", "Duvela を教える", {}, true, "",
                                  [this] { setShowsShareQR(true); });
    share->setObjectName("shareRow");
    rows->addWidget(share);
    if (showShareQR_) column->addWidget(inset(shareSitePopover(support), QMargins(0, 0, 0, 0)));

    if (state.removalWaitingForReport)
        column->addWidget(phraseLabel("サポート用の|ファイルが|できてから|削除します。", 1, 11,
                                      ui::FontWeight::regular, Duvela::secondaryText));

    class VersionButton : public QAbstractButton {
      public:
        explicit VersionButton(const QString& text) {
            setText(text);
            QFont font = ui::uiFont(11);
            font.setUnderline(true);
            setFont(font);
            setCursor(Qt::PointingHandCursor);
        }
        QSize sizeHint() const override {
            return {fontMetrics().horizontalAdvance(text()) + 2, fontMetrics().height()};
        }

      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setFont(font());
            p.setPen(ui::toQColor(Duvela::secondaryText));
            p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
        }
    };
    auto* version = new VersionButton(QString::fromStdString(support.versionText));
    version->setToolTip(QStringLiteral("このバージョンの変更点を見る"));
    QObject::connect(version, &QAbstractButton::clicked, this, [support] {
        if (support.openReleaseNotes) support.openReleaseNotes();
    });
    auto* licenses = new ui::MacTextButton("ライセンス");
    QObject::connect(licenses, &QAbstractButton::clicked, this, [support] {
        if (support.openLicenses) support.openLicenses();
    });
    auto* privacy = new ui::MacTextButton("プライバシー");
    QObject::connect(privacy, &QAbstractButton::clicked, this, [support] {
        if (support.openSitePath) support.openSitePath("privacy/");
    });
    auto* remove = new ui::MacTextButton(
        state.removingDuvela ? "削除しています…" : "Duvela を削除…", std::string("trash"));
    remove->setObjectName("removeDuvela");
    remove->setEnabled(!state.removingDuvela && !state.acceptGate.shuttingDown);
    remove->setToolTip(QStringLiteral("登録の鍵と設定を消し、Duvela をゴミ箱に移して終了します"));
    QObject::connect(remove, &QAbstractButton::clicked, this, [support] {
        if (support.confirmRemoval) support.confirmRemoval();
    });
    column->addWidget(new FittingFooter({version, licenses, privacy}, remove));
    column->addStretch(1);
    return root;
}

}  // namespace duvela::panes
