// What a screen reader meets in a small row built of the look kit's parts: a phrase text is a
// label, a drawn symbol is not there at all, a button whose face is made of labels is one button
// that presses, a tooltip is told as a plain description of its own, and a popup kept in the
// application's tree is one of its windows while it shows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/ApplicationLook.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"
#include "tests/support/qt/ReaderWalk.h"

namespace duvela::ui {
namespace {

class FaceButton : public QAbstractButton {
  protected:
    void paintEvent(QPaintEvent*) override {}
};

TEST(ScreenReaderRules, EachPartIsReadOnceAsWhatItIs) {
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    auto* symbol = new QWidget;
    hideFromScreenReaders(symbol);
    layout->addWidget(symbol);
    layout->addWidget(new PhraseTextWidget(PhraseText::initVerbatim("iPhone の|画面")));
    auto* button = new FaceButton;
    auto* face = new QHBoxLayout(button);
    face->addWidget(new QLabel("詳しい設定"));
    auto* chevron = new QWidget;
    hideFromScreenReaders(chevron);
    face->addWidget(chevron);
    button->setAccessibleName("詳しい設定");
    readAsOneButton(button);
    layout->addWidget(button);
    setPhraseToolTip(&row, "トレイに|入るだけです。");
    int pressed = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++pressed; });
    row.show();

    const auto read = testing::readTree(row);
    ASSERT_EQ(read.children.size(), 2u) << testing::readOut(read);
    EXPECT_EQ(read.children[0].role, "label");
    EXPECT_EQ(read.children[0].name, "iPhone の画面");
    EXPECT_EQ(read.children[1].role, "push button");
    EXPECT_EQ(read.children[1].name, "詳しい設定");
    EXPECT_TRUE(read.children[1].children.empty());
    EXPECT_EQ(read.description, "トレイに入るだけです。");
    EXPECT_EQ(testing::readerFaults(read), std::vector<std::string>{}) << testing::readOut(read);

    // The reader presses the button as a person does, on the program's own loop.
    auto* element = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(element->actionInterface(), nullptr);
    element->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(pressed, 0);
    QEventLoop loop;
    QObject::connect(button, &QAbstractButton::clicked, &loop, &QEventLoop::quit);
    // A guard against a press that never comes, not a wait for it.
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(pressed, 1);

    // The name said once: a tooltip that repeats it is no description.
    setPlainToolTip(button, "詳しい設定");
    EXPECT_EQ(element->text(QAccessible::Description).toStdString(), "");
}

TEST(ScreenReaderRules, AKeptPopupIsAnApplicationWindowWhileItShows) {
    QWidget popup(nullptr, Qt::Popup);
    keepInApplicationTree(&popup);
    auto* application = QAccessible::queryAccessibleInterface(qApp);
    auto* element = QAccessible::queryAccessibleInterface(&popup);
    EXPECT_EQ(application->indexOfChild(element), -1);
    popup.show();
    const int index = application->indexOfChild(element);
    ASSERT_GE(index, 0);
    EXPECT_EQ(application->child(index), element);
    EXPECT_EQ(element->parent(), application);
    popup.hide();
    EXPECT_EQ(application->indexOfChild(element), -1);
}

}  // namespace
}  // namespace duvela::ui
