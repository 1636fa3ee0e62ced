// The program's alert presenter, run modally as the program runs it: the keys pressed while the
// alert is on screen pick the buttons each alert's rule names, and its texts are laid out by
// phrase, never broken inside a word.
#include "app/QtAlertPresenter.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>

#include "DuvelaUI/Widgets/PhraseTextWidget.h"

namespace duvela {
namespace {

void press(ui::Alert& alert, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(&alert, &down);
}

// Runs the alert through the real presenter and answers it with one key.
std::optional<std::size_t> answer(const ShellAlert& alert, int key) {
    QtAlertPresenter presenter([key](ui::Alert& shown) { press(shown, key); });
    return presenter.run(alert);
}

TEST(QtAlertPresenter, ReturnAndEscapePressTheButtonsEachAlertNames) {
    const auto closing = shellAlert(SelfRemoval::closingAlert({}));
    const auto partial = shellAlert(SelfRemoval::closingAlert({"記録（ログ）"}));
    ShellAlert switching;
    switching.message = "切り替えますか？";
    switching.buttons = {"切り替える", "やめる"};
    switching.cancelButton = 1;
    ShellAlert okOnly;
    okOnly.message = "m";
    okOnly.buttons = {"OK"};
    struct Case {
        const char* name;
        ShellAlert alert;
        int key;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        // Return never deletes: it cancels, as Escape does.
        {"removal, Return", shellAlert(SelfRemoval::confirmAlert()), Qt::Key_Return, 1},
        {"removal, Enter", shellAlert(SelfRemoval::confirmAlert()), Qt::Key_Enter, 1},
        {"removal, Escape", shellAlert(SelfRemoval::confirmAlert()), Qt::Key_Escape, 1},
        // The closing alert quits on Return, whatever else it offers.
        {"closing, Return", closing, Qt::Key_Return, 1},
        {"closing, Escape", closing, Qt::Key_Escape, 1},
        {"closing with leftovers, Return", partial, Qt::Key_Return, 2},
        {"busy, Return", shellAlert(SelfRemoval::busyAlert()), Qt::Key_Return, 0},
        {"switch, Return", switching, Qt::Key_Return, 0},
        {"switch, Escape", switching, Qt::Key_Escape, 1},
        {"no cancel button, Escape", okOnly, Qt::Key_Escape, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.alert, c.key), c.expected);
    }
    EXPECT_EQ(closing.buttons.back(), "終了");
    EXPECT_EQ(shellAlert(SelfRemoval::confirmAlert()).buttons.at(1), "キャンセル");
}

TEST(QtAlertPresenter, TheRemovalAlertIsCriticalAndItsTextsGoThroughThePhraseLayout) {
    const auto confirm = SelfRemoval::confirmAlert();
    const auto box = QtAlertPresenter::make(shellAlert(confirm));
    EXPECT_EQ(box->content().style, ui::AlertContent::Style::critical);
    ASSERT_NE(box->messageText(), nullptr);
    ASSERT_EQ(box->informativeTexts().size(), 4u);
    EXPECT_EQ(box->messageText()->plainText().toStdString(), confirm.message);
    box->adjustSize();
    // Every phrase as placed, line by line: the text is the alert's own, and no word is cut.
    std::string shown;
    std::vector<QString> placed;
    for (const auto* paragraph : box->informativeTexts())
        for (const auto& item : paragraph->layoutAt(paragraph->width()))
            placed.push_back(item.phrase);
    for (const auto& phrase : placed) shown += phrase.toStdString();
    std::string expected = confirm.informative;
    std::erase(expected, '\n');
    EXPECT_EQ(shown, expected);
    const auto whole = [&](const QString& word) {
        for (const auto& phrase : placed)
            if (phrase.contains(word)) return true;
        return false;
    };
    for (const char* word : {"ファイアウォール", "消せます。", "キーリング", "ゴミ箱"})
        EXPECT_TRUE(whole(QString::fromUtf8(word))) << word;
    EXPECT_EQ(box->button(1)->text(), "キャンセル");
}

}  // namespace
}  // namespace duvela
