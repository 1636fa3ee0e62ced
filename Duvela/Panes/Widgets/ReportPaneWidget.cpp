/*
 * Builds the report pane as one column of widgets from a snapshot of the model's state.
 * `ReportPaneModel::of` turns that state into texts, flags and results, and `build` picks widgets
 * by them; clicks go out through the report slots, back to the model, or into the pane's own two
 * flags. Those flags, for the unfolded contents list and the copied address, are members, so they
 * outlast the widgets, which are made again at every build. Code that changes a flag must ask for
 * a rebuild itself, after the click has finished.
 */
#include "Duvela/Panes/Widgets/PaneWidgets.h"

#include <QComboBox>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "Duvela/Panes/Core/SettingsModels.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "Duvela/Panes/Widgets/PaneWidgetParts.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/FittingRow.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/PartShown.h"
#include "DuvelaUI/Widgets/Symbols.h"

#include <QClipboard>
#include <QGuiApplication>

#include "Duvela/Panes/Core/ReportPaneModel.h"
#include "DuvelaUI/Core/DuvelaShare.h"

namespace duvela::panes {
namespace {

// One line of a list: a symbol in a 16 by 16 box beside a text. The box is aligned to the top so
// that it stays next to the first line when the text wraps, and the text's stretch gives it the
// rest of the width. The widget has no parent until the caller adds it to a layout.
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

// A title with an optional text under it. Indented, it starts 24 pixels in, which is the 16 of a
// `reportItem` symbol box plus its spacing of 8, so the title lines up with the text of the item
// above. Not indented, it gets 4 pixels of room on top instead and serves as a heading.
QWidget* reportParagraph(const std::string& title, const std::optional<std::string>& text,
                         bool indent) {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(indent ? 24 : 0, indent ? 0 : 4, 0, 0);
    column->setSpacing(2);
    column->addWidget(plainLabel(title, 12, ui::FontWeight::semibold, Duvela::text));
    // Without a text only the title stands here, and the caller adds the entries that belong under
    // it.
    if (text)
        column->addWidget(
            phraseLabel(*text, 1, 12, ui::FontWeight::regular, Duvela::secondaryText));
    return block;
}

// The button that marks a problem's time in the run log, with what it left or what it is for.
QWidget* problemMarkRow(const ReportPaneModel& pane, const ReportSlots& report) {
    auto* row = new QWidget;
    auto* mark = new QVBoxLayout(row);
    mark->setContentsMargins(0, 0, 0, 0);
    mark->setSpacing(4);
    auto* markButton = new ui::MacTextButton("問題の時刻を記録", std::string("flag"));
    setPlainToolTip(markButton,
                    "Mac の記録に、今の時刻と照合番号を残します。不具合の報告に入ります"
                    "（画面や打った文字は入りません）。");
    // The lambda holds its own copy of the slots, not the reference passed in. With `row` as the
    // context the connection ends when the row is destroyed.
    QObject::connect(markButton, &QAbstractButton::clicked, row, [report] {
        if (report.markProblem) report.markProblem();
    });
    mark->addWidget(markButton, 0, Qt::AlignLeft);
    // Once there is a mark, its line takes the place of the hint on when to press. The sentence
    // about the iPhone is looked at only inside this branch, so it can't appear without a mark
    // line above it.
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
    return row;
}

}  // namespace

// `model` is copied into the base, not moved: the base is initialized first, and `showsContents_`
// still reads the parameter afterwards. A move would leave that pointer null. The
// "report-contents" demo starts with the contents list unfolded.
ReportPaneWidget::ReportPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                                   QWidget* parent)
    : ModelPane(model, std::move(actions), parent),
      showsContents_(model->demo() == "report-contents") {}

// Lays the column out from top to bottom and returns its root. Texts, flags and counts are read
// once, here, so a later change shows only after another build. The handlers keep copies of the
// slots and paths they need and don't read the state again at the click.
QWidget* ReportPaneWidget::build() {
    const auto& state = model_->state();
    const auto pane = ReportPaneModel::of(state);
    // Held weakly so that the header's callback doesn't keep the model alive; if the model is
    // gone, the callback does nothing.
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
    // This layout has no parent widget yet. The buttons get theirs when `addLayout` puts it into
    // the column, so that call has to stay.
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(8);
    auto* mail = new ui::MacPrimaryButton(QString::fromStdString(pane.primaryTitle), true);
    mail->setObjectName("buildMail");
    mail->setEnabled(pane.buildEnabled);
    // The argument is the only difference between the two buttons: true builds the report for
    // mail, false builds just the file. Both are enabled by the same flag, so neither can be
    // pressed while the other is held back.
    QObject::connect(mail, &QAbstractButton::clicked, this, [report] {
        if (report.build) report.build(true);
    });
    auto* file =
        new ui::MacGlassButton("ファイルだけ作る（フォルダに表示）", std::string("folder"));
    file->setObjectName("buildFile");
    file->setEnabled(pane.buildEnabled);
    QObject::connect(file, &QAbstractButton::clicked, this, [report] {
        if (report.build) report.build(false);
    });
    buttons->addWidget(mail, 0, Qt::AlignHCenter);
    buttons->addWidget(file, 0, Qt::AlignHCenter);
    column->addLayout(buttons);

    // A failure shows its text, a ready report its details and operations. For any other result
    // nothing is added between the buttons and the privacy line.
    if (pane.result == ReportResult::failed) {
        column->addWidget(
            phraseLabel(pane.failureText, 5, 11, ui::FontWeight::regular, Duvela::warning));
    } else if (pane.result == ReportResult::ready) {
        // The pointer is null unless `reportState` holds `Ready`, and it is used below without a
        // check. `ReportPaneModel::of` therefore has to give `ready` for that alternative alone;
        // both are read from the same state in this build.
        const auto* ready = std::get_if<ReportState::Ready>(&state.reportState.value);
        auto* block = new QVBoxLayout;
        block->setSpacing(6);
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        line->addWidget(new SymbolBox("checkmark.circle.fill", 11, ui::FontWeight::medium,
                                      Duvela::text, QSize(12, 12)));
        // Cut in the middle: the file's kind and its size at the end stay readable.
        auto* name = new panel::OneLineLabel(pane.readyLine, 11, ui::FontWeight::medium,
                                             Duvela::text, Qt::ElideMiddle);
        name->setObjectName("readyLine");
        line->addWidget(name, 1);
        block->addLayout(line);
        auto* explanation = phraseLabel(pane.readyExplanation, 5, 11, ui::FontWeight::regular,
                                        Duvela::secondaryText);
        explanation->setObjectName("readyExplanation");
        block->addWidget(explanation);
        // Side by side where both titles fit the pane's width, else one under the other.
        auto* actions = new QWidget;
        actions->setObjectName("readyActions");
        auto* actionsRow = new ui::FittingRowLayout(14, 2, actions);
        auto* reveal = new ui::MacTextButton("ファイルマネージャーで表示", std::string("folder"));
        reveal->setObjectName("revealReport");
        // The path is copied into the handler, because `ready` points into the model's state,
        // which may hold something else by the time of the click.
        QObject::connect(reveal, &QAbstractButton::clicked, this, [report, url = ready->url] {
            if (report.reveal) report.reveal(url);
        });
        auto* save = new ui::MacTextButton("別の場所に保存…", std::string("square.and.arrow.down"));
        save->setEnabled(pane.saveCopyEnabled);
        QObject::connect(save, &QAbstractButton::clicked, this, [report, url = ready->url] {
            if (report.saveCopy) report.saveCopy(url);
        });
        // A control whose operation is not given here is not shown.
        save->setObjectName("saveReportCopy");
        ui::setShown(reveal, static_cast<bool>(report.reveal));
        ui::setShown(save, static_cast<bool>(report.saveCopy));
        actionsRow->addWidget(reveal);
        actionsRow->addWidget(save);
        block->addWidget(actions);
        // This sentence speaks of the save button by its title, so it appears only where that
        // button is shown. It stays when the button is merely disabled.
        if (report.saveCopy)
            block->addWidget(
                phraseLabel("「別の場所に保存」の|コピーは、|Duvela を|開き直しても|残ります。", 1,
                            11, ui::FontWeight::regular, Duvela::secondaryText));
        // The outcome of saving a copy is nested in the ready branch, so it shows only together
        // with the report it belongs to. `saved` follows the same rule as `ready`: `saved` as the
        // result must mean that `reportCopy` holds `Saved`.
        if (pane.copy == ReportCopyResult::saved) {
            const auto* saved = std::get_if<ReportCopyState::Saved>(&state.reportCopy.value);
            auto* savedLine = new QWidget;
            savedLine->setObjectName("copySavedLine");
            auto* savedRow = new QHBoxLayout(savedLine);
            savedRow->setContentsMargins(0, 0, 0, 0);
            savedRow->setSpacing(6);
            savedRow->addWidget(new SymbolBox("checkmark.circle", 11, ui::FontWeight::medium,
                                              Duvela::text, QSize(12, 12)));
            // Cut in the middle: a long folder name keeps "」に保存しました" on the line.
            auto* folder = new panel::OneLineLabel(pane.copyLine, 11, ui::FontWeight::medium,
                                                   Duvela::text, Qt::ElideMiddle);
            folder->setObjectName("copyLine");
            savedRow->addWidget(folder, 1);
            // Read as one element: the sentence, without the symbol.
            ui::readAsOneText(savedLine, QString::fromStdString(pane.copyLine));
            // A block of its own keeps the button 2 pixels under the sentence it belongs to, where
            // the surrounding block would put 6 between them.
            auto* savedBlock = new QVBoxLayout;
            savedBlock->setSpacing(2);
            savedBlock->addWidget(savedLine);
            auto* show = new ui::MacTextButton("保存したコピーをファイルマネージャーで表示",
                                               std::string("folder"));
            show->setObjectName("revealCopy");
            // Uses the same slot as the button further up, but with the path of the saved copy,
            // not that of the report.
            QObject::connect(show, &QAbstractButton::clicked, this, [report, url = saved->url] {
                if (report.reveal) report.reveal(url);
            });
            ui::setShown(show, static_cast<bool>(report.reveal));
            savedBlock->addWidget(show, 0, Qt::AlignLeft);
            block->addLayout(savedBlock);
        } else if (pane.copy == ReportCopyResult::failed) {
            block->addWidget(
                phraseLabel(pane.copyFailureText, 5, 11, ui::FontWeight::regular, Duvela::warning));
        }
        // Independent of how the copy went: it can stand under a saved line, under a failure or
        // alone. An empty text adds nothing.
        if (!pane.notShownText.empty())
            block->addWidget(
                phraseLabel(pane.notShownText, 5, 11, ui::FontWeight::regular, Duvela::warning));
        column->addLayout(block);
    }
    column->addWidget(reportItem("eye.slash", "画面の映像や、|ほかのアプリの|内容は|入りません。"));
    auto* disclose = new ui::MacTextButton(
        "ファイルに入るもの", std::string(showsContents_ ? "chevron.up" : "chevron.down"));
    // Once the click has finished: the pane built anew takes this button away.
    QObject::connect(
        disclose, &QAbstractButton::clicked, this,
        [this] {
            // This flag is not part of the model's state, so no model change would bring the pane
            // up to date; the rebuild is asked for here.
            showsContents_ = !showsContents_;
            rebuild();
        },
        Qt::QueuedConnection);
    column->addWidget(disclose, 0, Qt::AlignLeft);
    if (showsContents_) {
        // A demo shows fixed counts. Otherwise the slot is asked, and a slot that is not given
        // counts as 0: with a `logCount` returning 3 and no `crashCount`, the entries are made for
        // 3 and 0. The slots are asked only while the list is unfolded, once per build.
        const std::size_t logs = model_->isDemo() ? 5 : (report.logCount ? report.logCount() : 0);
        const std::size_t crashes =
            model_->isDemo() ? 1 : (report.crashCount ? report.crashCount() : 0);
        QVBoxLayout* inner = nullptr;
        column->addWidget(card(&inner, QMargins(14, 14, 14, 14), 10));
        inner->addWidget(reportItem("doc.text", reportLogEntry(logs)));
        inner->addWidget(reportParagraph("機器と接続",
                                         "この Mac の名前、|つないだ iPhone の|名前と機種と|iOS "
                                         "の|バージョン、|ネットワークの|アドレ"
                                         "ス、|つなぎ方の|設定と|種類（Wi-Fi・有線・テザリングの|"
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
        // A heading without text for the two items added after it, hence no indent.
        inner->addWidget(reportParagraph("クラッシュと設定", std::nullopt, false));
        inner->addWidget(reportItem("exclamationmark.triangle", reportCrashEntry(crashes)));
        inner->addWidget(
            reportItem("desktopcomputer",
                       "Mac の|機種、|ディストリビューションと|カーネルの|バージョン、|"
                       "この Mac の名前、|Duvela の設定、|タッチの|操作（XTest）が|使えるか"));
    }
    column->addWidget(problemMarkRow(pane, report));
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
    // Lets the address be selected and copied by hand too, which a label doesn't allow by default.
    addressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    contact->addWidget(addressLabel);
    contact->addStretch(1);
    // `QAbstractButton` leaves the painting to its subclasses, so this one draws its symbol
    // itself. It needs no `Q_OBJECT`, which a class inside a function couldn't have, because only
    // the inherited `clicked` signal is used. Its `copied_` is fixed at construction; the change
    // to a check mark comes from the new button of the next build.
    class CopyButton : public QAbstractButton {
      public:
        explicit CopyButton(bool copied) : copied_(copied) {
            setFixedSize(16, 16);
            ui::ringOutside(this, 4);
        }

      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            // The 11 by 11 symbol sits centred in the 16 by 16 button: 2.5 + 11 + 2.5 = 16.
            ui::paintSymbol(p, copied_ ? "checkmark" : "doc.on.doc", QRectF(2.5, 2.5, 11, 11),
                            ui::toQColor(Duvela::secondaryText), ui::FontWeight::semibold);
        }

      private:
        bool copied_;
    };
    auto* copy = new CopyButton(copied_);
    copy->setObjectName("copyAddress");
    // The name changes along with the symbol, so that the result of the click can be heard as well
    // as seen.
    copy->setAccessibleName(copied_ ? QStringLiteral("コピーしました")
                                    : QStringLiteral("メールアドレスをコピー"));
    // Its tooltip says again what its name says: a reader hears the name alone.
    ui::readAsOneButton(copy);
    setPlainToolTip(copy, "メールアドレスをコピー");
    // `address` is a local of `build` and is captured by value, since the click comes long after
    // `build` has returned.
    QObject::connect(copy, &QAbstractButton::clicked, this, [this, address] {
        QGuiApplication::clipboard()->setText(QString::fromStdString(address));
        // The pane's member, not the button's. It stays set, so later builds of this pane show the
        // check mark too.
        copied_ = true;
        // The check mark once the click has finished: the pane built anew takes this button away.
        QMetaObject::invokeMethod(
            this, [this] { rebuild(); }, Qt::QueuedConnection);
    });
    contact->addWidget(copy);
    column->addLayout(contact);
    // Takes up the spare height, so the content stays together at the top when the pane is taller
    // than it needs.
    column->addStretch(1);
    return root;
}

}  // namespace duvela::panes
