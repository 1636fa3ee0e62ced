/*
 * Builds the pane of registered phones, the row that accepts connections and the add-phone card as
 * Qt widget trees made from the model's state. A build() makes its widgets afresh, so what has to
 * outlive a rebuild is kept outside them: each row's mode and nickname draft in rows_, the
 * erase-all question in rotate_. A click handler changes that state or calls an action first, then
 * rebuilds, and only then moves the focus, because the pressed widget belongs to the old content.
 * Buttons are enabled as of the build, so the handlers that rename, remove, restrict or erase ask
 * destructiveActionsAllowed again when they run.
 */
#include "Duvela/Panes/Widgets/PaneWidgets.h"

#include <QComboBox>
#include <QFontMetricsF>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "Duvela/Panes/Core/SettingsModels.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "Duvela/Panes/Widgets/PaneWidgetParts.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/Controls.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::panes {
namespace {

// The nickname field: Return saves, Escape cancels, and the text never grows past 32
// user-perceived characters.
class NicknameField : public QLineEdit {
  public:
    // Filled in by deviceRow. With an empty slot the key is still consumed and does nothing.
    std::function<void()> onSave;
    std::function<void()> onCancel;

  protected:
    // Return and Escape are kept from QLineEdit and from the parent widgets. Nothing touches the
    // field after a callback, since saving or cancelling rebuilds the pane and replaces it. The
    // length limit is not applied here but by the textEdited handler in deviceRow, which writes
    // the capped draft back.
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

// The phone's name on one line: as wide as the whole name where the row has room (the dot beside
// it), ending in "…" where it has not.
class NameLine : public panel::OneLineLabel {
  public:
    // The width is measured once, after the base constructor has run, so font() can be used; a
    // later change of text or font would not update it.
    explicit NameLine(const std::string& name)
        : OneLineLabel(name, 13, ui::FontWeight::medium, Duvela::text), width_(wholeWidth(name)) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // Asks for the whole name's width, while the Preferred policy lets the layout give less. The
    // stretch that follows in the row takes the spare room, which keeps the dot next to the name.
    QSize sizeHint() const override { return {width_, OneLineLabel::sizeHint().height()}; }

  private:
    // Rounded up with 2 to spare, so that a fraction of a pixel does not cut the name: 80.3 gives
    // 83.
    int wholeWidth(const std::string& name) const {
        return static_cast<int>(std::ceil(
                   QFontMetricsF(font()).horizontalAdvance(QString::fromStdString(name)))) +
               2;
    }
    int width_;
};

}  // namespace

// Builds one phone's row for the mode it is in. The pencil and the remove button appear only in
// normal mode; below the main line comes the nickname editor, the view-only switch or the removal
// question. `allowed` only sets how the controls look at this build.
QWidget* DevicesPaneWidget::deviceRow(const DeviceRowModel& row, bool allowed) {
    // The first build for a phone creates its entry here; later builds find the mode and draft the
    // handlers left in it.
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
    // A long name ends in "…" before it pushes the buttons out; the dot stays beside it.
    auto* name = new NameLine(row.displayName);
    name->setObjectName("deviceName");
    panes::setPlainToolTip(name, row.toolTip);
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
        // The dot tells its meaning by being there, so it needs words for a screen reader.
        glow->setAccessibleName(QStringLiteral("つながっています"));
        ui::markPicture(glow);
        nameLine->addWidget(glow);
    }
    nameLine->addStretch(1);
    texts->addLayout(nameLine);
    for (const auto& detail : row.detailLines) {
        auto* line = shrinkingLine(detail, 11, Duvela::secondaryText);
        line->setObjectName("deviceDetail");
        texts->addWidget(line);
    }
    if (row.sharedKey)
        texts->addWidget(
            phraseLabel("共通の鍵で|つないでいます。|iPhone の|Duvela を|最新にして|つな"
                        "ぐと、|iPhone ごとの鍵に|変わります。",
                        1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    // The texts are the only stretching part, so the buttons keep their size and a long name gives
    // way.
    main->addLayout(texts, 1);
    // The handlers below capture this copy and look the row up again when they run: `row` refers
    // into the list that build() holds only while it runs.
    const auto id = row.id;
    if (normal) {
        // A local class cannot have Q_OBJECT; the clicked signal it inherits is all the connection
        // needs.
        class Pencil : public QAbstractButton {
          protected:
            void paintEvent(QPaintEvent*) override {
                QPainter p(this);
                p.setRenderHint(QPainter::Antialiasing);
                // QAbstractButton paints nothing itself, so the disabled look and the focus ring
                // are drawn by hand here.
                if (!isEnabled()) p.setOpacity(0.4);
                // Centred in the 22 by 22 button: 5.5 + 11 + 5.5.
                ui::paintSymbol(p, "pencil", QRectF(5.5, 5.5, 11, 11),
                                ui::toQColor(Duvela::secondaryText), ui::FontWeight::semibold);
                ui::paintFocusRing(p, this, QRectF(rect()), 6);
            }
        };
        auto* rename = new Pencil;
        rename->setObjectName("renameButton");
        // Every row's pencil has the same object name; this property tells them apart when the
        // focus has to find its way back after a rebuild.
        rename->setProperty("deviceID", q(id));
        rename->setFixedSize(22, 22);
        rename->setAccessibleName(q(row.renameLabel));
        setPlainToolTip(rename, "この Mac での呼び名を付ける");
        rename->setEnabled(allowed);
        // The editor starts from the nickname as it was at this build. When startEditing refuses,
        // the pane stays as it is.
        QObject::connect(
            rename, &QAbstractButton::clicked, this, [this, id, nickname = row.nickname] {
                if (rows_[id].startEditing(nickname, destructiveActionsAllowed(model_->state())))
                    rebuild();
            });
        main->addWidget(rename);
        auto* remove = new ui::MacTextButton("登録を消す");
        remove->setObjectName("removeButton");
        remove->setProperty("deviceID", q(id));
        remove->setAccessibleName(q(row.removeLabel));
        remove->setEnabled(allowed);
        QObject::connect(remove, &QAbstractButton::clicked, this, [this, id] {
            // A refusal leaves the row alone. Otherwise the rebuilt row has no remove button, so
            // the focus moves on to the question that took its place.
            if (!rows_[id].startConfirming(destructiveActionsAllowed(model_->state()))) return;
            rebuild();
            focusAfterBuild("removalQuestion");
        });
        main->addWidget(remove);
    }
    column->addLayout(main);

    if (mode == DeviceRowState::Mode::editing) {
        auto* editor = new QVBoxLayout;
        // 42 is the symbol's 30 plus the 12 of spacing, which puts the editor under the name; the
        // view-only line and the removal question use the same indent.
        editor->setContentsMargins(42, 0, 0, 0);
        editor->setSpacing(6);
        auto* field = new NicknameField;
        field->setObjectName("nicknameField");
        ui::applyTextFieldLook(field);
        field->setAccessibleName(QStringLiteral("この Mac での呼び名"));
        field->setPlaceholderText(q(row.name));
        field->setText(q(rowState.draft()));
        // textEdited reports only the user's edits, not setText, so writing the capped text back
        // does not call this handler again. It is written back only when it differs, because
        // setText moves the cursor to the end and clears the undo history.
        QObject::connect(field, &QLineEdit::textEdited, field,
                         [this, id, field](const QString& text) {
                             rows_[id].editDraft(text.toStdString());
                             const QString capped = q(rows_[id].draft());
                             if (capped != text) field->setText(capped);
                         });
        // Done with the name, the keys go back to the pencil that opened the field.
        const auto backToPencil = [this, id] {
            for (auto* button : findChildren<QAbstractButton*>("renameButton"))
                if (button->property("deviceID").toString() == q(id) && button->isVisible())
                    button->setFocus(Qt::OtherFocusReason);
        };
        const auto save = [this, id, backToPencil] {
            // When the save is refused, the editor stays open with the draft in it.
            if (!rows_[id].save(id, actions_.devices, destructiveActionsAllowed(model_->state())))
                return;
            rebuild();
            backToPencil();
        };
        // Needs no permission, because it touches only the row's own state and calls no action.
        const auto cancel = [this, id, backToPencil] {
            rows_[id].cancel();
            rebuild();
            backToPencil();
        };
        // The keys and the two buttons below share the same functions, so Return does just what
        // the save button does.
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
        // The field takes the keyboard once it sits in the panel: focus given before it has a
        // window is lost when the new content replaces the old.
        QMetaObject::invokeMethod(
            field,
            [field] {
                // The field is also the context of this queued call, so the call is dropped if the
                // field is destroyed first; the test covers a field that still exists but is no
                // longer shown.
                if (field->isVisible()) field->setFocus(Qt::OtherFocusReason);
            },
            Qt::QueuedConnection);
    } else if (normal) {
        auto* viewOnly = new QWidget;
        // Set on the wrapper, so the tip covers the words as well as the switch.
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
        // Set before the signal is connected, so showing the stored value does not count as a flip
        // and calls no action.
        toggle->setChecked(row.viewOnly);
        toggle->setEnabled(allowed);
        // Once the flip has finished: the pane built anew takes this switch away.
        QObject::connect(
            toggle, &QAbstractButton::toggled, this,
            [this, id](bool on) {
                // Asked when the queued call runs, not at the flip, as the state may have changed
                // in between. An empty slot is passed over.
                if (destructiveActionsAllowed(model_->state()) && actions_.devices.setViewOnly)
                    actions_.devices.setViewOnly(id, on);
            },
            Qt::QueuedConnection);
        line->addWidget(toggle, 0, Qt::AlignTop);
        column->addWidget(viewOnly);
    } else {
        auto* question =
            phraseLabel(row.removalQuestion, 1, 11, ui::FontWeight::regular, Duvela::text);
        question->setObjectName("removalQuestion");
        // A label is outside the Tab order by default; this lets a keyboard user come back to the
        // question before answering.
        question->setFocusPolicy(Qt::TabFocus);
        ui::ringOutside(question, 4);
        // The question is phrase-marked; a reader should get the sentence without its marks.
        question->setAccessibleName(q(PhraseText::plainText(row.removalQuestion)));
        column->addWidget(inset(question, QMargins(42, 0, 0, 0)));
        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(42, 0, 0, 0);
        buttons->setSpacing(14);
        auto* confirm = new ui::MacTextButton("消す", std::string("trash"));
        confirm->setObjectName("confirmRemove");
        confirm->setAccessibleName(q(row.confirmRemoveLabel));
        confirm->setEnabled(allowed);
        QObject::connect(confirm, &QAbstractButton::clicked, this, [this, id] {
            // The question goes away only when the removal was accepted.
            if (rows_[id].confirmRemoval(id, actions_.devices,
                                         destructiveActionsAllowed(model_->state())))
                rebuild();
        });
        auto* cancel = new ui::MacTextButton("やめる");
        QObject::connect(cancel, &QAbstractButton::clicked, this, [this, id] {
            rows_[id].cancel();
            rebuild();
            // Looked up after the rebuild, because cancelling brings this phone's remove button
            // back as a new widget; the reader returns to where the question was asked.
            for (auto* button : findChildren<QAbstractButton*>("removeButton"))
                if (button->property("deviceID").toString() == q(id))
                    ui::moveScreenReaderFocus(button);
        });
        buttons->addWidget(confirm);
        buttons->addWidget(cancel);
        buttons->addStretch(1);
        column->addLayout(buttons);
    }
    return widget;
}

// Stacks the header, the list and the erase-all card. The list is either a hint with an add button
// or one card of rows with a note under it. The erase-all card follows in both cases and shows a
// button or its question, depending on rotate_.
QWidget* DevicesPaneWidget::build() {
    const auto pane = DevicesPaneModel::of(*model_, actions_.devicesContext);
    // The nickname scene shows the first phone's editor open.
    if (!demoEditorOpened_ && model_->demo() == "devices-nickname-edit" && !pane.rows.empty()) {
        // Opened once only, or each rebuild would reopen the editor after it was saved or
        // cancelled. It happens before the rows are built, since deviceRow reads the mode, and
        // passes true in place of the permission check.
        demoEditorOpened_ = true;
        rows_[pane.rows.front().id].startEditing(pane.rows.front().nickname, true);
    }
    // Callbacks that hold the model weakly do not keep it alive on their own; once it is gone they
    // do nothing.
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
            // Drawn between rows only, not above the first. 56 is the row's margin of 14 plus the
            // indent of 42, so the line starts under the name.
            if (i > 0) inner->addWidget(settingDivider(56));
            inner->addWidget(deviceRow(pane.rows[i], pane.destructiveEnabled));
        }
        auto* note = phraseLabel("登録を消した|iPhone は、|QR を|読み取り直すまで|つながりません。",
                                 1, 11, ui::FontWeight::regular, Duvela::secondaryText);
        column->addWidget(inset(note, QMargins(4, 0, 4, 0)));
    }
    // card() points `inner` at a new column, so everything added from here on lands in the
    // erase-all card and not in the list above.
    column->addWidget(card(&inner, QMargins(14, 10, 14, 10), 8));
    if (!rotate_.confirming()) {
        auto* erase =
            new ui::MacTextButton("すべての登録を消す", std::string("arrow.triangle.2.circlepath"));
        erase->setObjectName("eraseAll");
        erase->setEnabled(pane.destructiveEnabled);
        QObject::connect(erase, &QAbstractButton::clicked, this, [this] {
            // The first press only asks; nothing is erased until the confirm button in the other
            // branch is pressed.
            if (!rotate_.ask(destructiveActionsAllowed(model_->state()))) return;
            rebuild();
            focusAfterBuild("eraseQuestion");
        });
        inner->addWidget(erase, 0, Qt::AlignLeft);
    } else {
        auto* question = phraseLabel(
            "すべての|iPhone の|登録を消します。|今まで登録した|iPhone は、|もう一"
            "度|QR を|読み取るまで|つながりません。|つながっている|iPhone も|切"
            "れます。",
            5, 11, ui::FontWeight::regular, Duvela::text);
        question->setObjectName("eraseQuestion");
        question->setFocusPolicy(Qt::TabFocus);
        ui::ringOutside(question, 4);
        inner->addWidget(question);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(14);
        auto* confirm =
            new ui::MacTextButton("すべて消す", std::string("arrow.triangle.2.circlepath"));
        confirm->setObjectName("eraseConfirm");
        confirm->setEnabled(pane.destructiveEnabled);
        QObject::connect(confirm, &QAbstractButton::clicked, this, [this] {
            // When erasing is refused, the question stays open and the focus stays where it is.
            if (!rotate_.eraseAll(actions_.devices, destructiveActionsAllowed(model_->state())))
                return;
            rebuild();
            focusAfterBuild("eraseAll");
        });
        auto* cancel = new ui::MacTextButton("やめる");
        cancel->setObjectName("eraseCancel");
        QObject::connect(cancel, &QAbstractButton::clicked, this, [this] {
            // The cancel button disappears with the question, so the focus is handed to the erase
            // button that the rebuilt card shows again.
            rotate_.cancel();
            rebuild();
            focusAfterBuild("eraseAll");
        });
        buttons->addWidget(confirm);
        buttons->addWidget(cancel);
        buttons->addStretch(1);
        inner->addLayout(buttons);
    }
    // Takes the spare height, so the cards stay at the top of a tall panel.
    column->addStretch(1);
    return root;
}

}  // namespace duvela::panes

namespace duvela::panes {

// The row is drawn from AcceptRowModel, and the same model is read again after a flip, so the
// switch ends up showing what was accepted and not merely what was pressed.
QWidget* AcceptRowWidget::build() {
    const auto row = AcceptRowModel::of(model_->state());
    auto* card = new ui::GlassCard(nullptr, false, 16);
    auto* line = new QHBoxLayout(card);
    line->setContentsMargins(14, 11, 14, 11);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title =
        plainLabel("iPhone からの接続を受け入れる", 13, ui::FontWeight::medium, Duvela::text);
    // The switch is named by the same words: a reader hears them once, on the switch.
    ui::hideFromScreenReaders(title);
    texts->addWidget(title);
    texts->addWidget(
        phraseLabel(row.subtitle, 1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    line->addLayout(texts, 1);
    auto* toggle = new SwitchButton("iPhone からの接続を受け入れる");
    toggle->setObjectName("acceptSwitch");
    toggle->setChecked(row.isOn);
    toggle->setEnabled(row.enabled);
    // Once the flip has finished: the row built anew takes this switch away.
    QObject::connect(
        toggle, &QAbstractButton::toggled, this,
        [this](bool on) { flipAccepting(*model_, on, actions_.devices); }, Qt::QueuedConnection);
    line->addWidget(toggle);
    // A refused start (no capture permission, launch not finished, shutting down) changes
    // nothing in the model: the switch goes back to what the model says.
    followModelAfterToggle(card, [this] { return AcceptRowModel::of(model_->state()).isOn; });
    return card;
}

// The paired-once question is kept as a function and asked again at each use, so the answer is
// never older than the build that shows it.
PairCardWidget::PairCardWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                               std::function<bool()> hasPairedOnce, QWidget* parent)
    : ModelPane(std::move(model), std::move(actions), parent),
      hasPairedOnce_(std::move(hasPairedOnce)) {}

// Whether a phone was ever paired comes from outside the model's state, so it is joined to it
// here: the state alone would compare equal when only that answer changes. An empty function
// counts as not paired.
ui::ViewValue PairCardWidget::viewValue() const {
    return ui::ViewValue(std::pair(stateAsShown(), hasPairedOnce_ && hasPairedOnce_()));
}

QWidget* PairCardWidget::build() {
    auto weak = std::weak_ptr<MacAppModel>(model_);
    // Shared by both forms of the card, so the large button and the link row open the pairing the
    // same way.
    const auto open = [weak] {
        if (auto m = weak.lock()) openPairing(*m);
    };
    const bool pairedOnce = hasPairedOnce_ && hasPairedOnce_();
    // The demo scene has a say as well as the real answer. The first form explains the steps
    // beside a primary button; the other is a single link row.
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
    return stackedLinkRow("qrcode", "iPhone を追加", "新しい iPhone は、QR を読み取って登録します",
                          "chevron.right", open);
}

}  // namespace duvela::panes
