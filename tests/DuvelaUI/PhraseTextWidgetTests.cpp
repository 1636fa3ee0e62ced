#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QToolTip>
#include <QVBoxLayout>

#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/ApplicationLook.h"
#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"

namespace duvela::ui {
namespace {

TEST(Fonts, TheJapaneseFontIsInstalledInEveryWeightAsked) {
    for (FontWeight weight :
         {FontWeight::regular, FontWeight::medium, FontWeight::semibold, FontWeight::bold}) {
        const QFontInfo info(uiFont(13, weight));
        EXPECT_EQ(info.family(), QStringLiteral("Noto Sans CJK JP"));
    }
    EXPECT_LT(QFontInfo(uiFont(13, FontWeight::regular)).weight(),
              QFontInfo(uiFont(13, FontWeight::medium)).weight());
    EXPECT_LT(QFontInfo(uiFont(13, FontWeight::medium)).weight(),
              QFontInfo(uiFont(13, FontWeight::semibold)).weight());
}

TEST(PhraseTextWidget, FullWidthKanaAreOneEmEach) {
    PhraseTextWidget widget(PhraseText::initVerbatim(""));
    widget.setFont(uiFont(12));
    for (int n : {1, 2, 5, 17}) {
        const QString kana = QString(n, QChar(0x3042));
        EXPECT_DOUBLE_EQ(widget.measure(kana, std::nullopt).width, 12.0 * n) << n;
    }
}

TEST(PhraseTextWidget, BreaksOnlyAtTheMarksAtEveryWidth) {
    const std::string marked =
        "いちばん左の|画面の|左端の|先へ|ポインタを|動かすと、|iPhone の|画面に|移ります。";
    const auto phrases = PhraseText::phrasesOfLine(marked);
    PhraseTextWidget widget(PhraseText::initVerbatim(marked));
    widget.setFont(uiFont(13));
    for (double width : {120.0, 200.0, 340.0}) {
        const auto placed = widget.layoutAt(width);
        ASSERT_EQ(placed.size(), phrases.size()) << width;
        double lastY = -1;
        int rows = 0;
        for (std::size_t i = 0; i < placed.size(); ++i) {
            // Each phrase whole, on one line of its own font, inside the width.
            EXPECT_EQ(placed[i].phrase.toStdString(), phrases[i]) << width;
            EXPECT_FALSE(placed[i].wrapsInside) << width << " " << phrases[i];
            EXPECT_LE(placed[i].rect.right(), width + 0.5) << width << " " << phrases[i];
            if (placed[i].rect.y() != lastY) {
                ++rows;
                lastY = placed[i].rect.y();
            }
        }
        // The text is as tall as its rows, never cut.
        const double lineHeight = widget.measure(placed[0].phrase, std::nullopt).height;
        EXPECT_EQ(widget.heightForWidth(static_cast<int>(width)),
                  static_cast<int>(std::ceil(rows * lineHeight + (rows - 1) * 5)))
            << width;
        EXPECT_GT(rows, width < 300 ? 2 : 1) << width;
    }
}

// A phrase wider than the space wraps inside itself (a long folder name), but its end stays one
// with what comes before: "に" never ends alone on a line before the next phrase's "あります。".
TEST(PhraseTextWidget, AWrappedPhraseNeverLeavesOneCharacterAloneOnItsLastLine) {
    const QString folder = "「/home/someone/.local/state/duvela/reports」";
    PhraseTextWidget widget(PhraseText::initVerbatim(
        "ファイルは|" + PhraseText::escapeOutsideText(folder.toStdString()) + "に|あります。"));
    widget.setFont(uiFont(11));
    const QString phrase = folder + "に";
    const double full = widget.measure(phrase, std::nullopt).width;
    int wrapped = 0;
    for (double width = 60; width < full; width += 1) {
        const auto lines = widget.linesOf(phrase, width);
        ASSERT_FALSE(lines.empty()) << width;
        EXPECT_EQ(lines.join(""), phrase) << width;
        if (lines.size() < 2) continue;
        ++wrapped;
        EXPECT_GT(lines.back().trimmed().size(), 1)
            << width << " " << lines.join("/").toStdString();
    }
    EXPECT_GT(wrapped, 0);
    // Where the folder alone just fits, the whole text keeps "…reports」に" together.
    const double folderWidth = widget.measure(folder, std::nullopt).width;
    for (const auto& placed : widget.layoutAt(folderWidth + 2)) {
        if (placed.phrase != phrase) continue;
        ASSERT_TRUE(placed.wrapsInside);
        EXPECT_TRUE(widget.linesOf(phrase, placed.rect.width()).back().endsWith("reports」に"));
    }
}

TEST(PhraseTextWidget, OutsideTextShowsItsMarkAndTagsLiterally) {
    const std::string name = "Taro|<b>iPhone</b>";
    const std::string marked = "「" + PhraseText::escapeOutsideText(name) + "」の|登録を|消す";
    PhraseTextWidget widget(PhraseText::initVerbatim(marked));
    EXPECT_EQ(widget.accessibleName(), QStringLiteral("「Taro|<b>iPhone</b>」の登録を消す"));
    const auto placed = widget.layoutAt(1000);
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[0].phrase, QStringLiteral("「Taro|<b>iPhone</b>」の"));
    // The bar and the tags take room on screen: they are drawn as characters.
    const QFontMetricsF metrics(widget.font());
    EXPECT_DOUBLE_EQ(placed[0].rect.width(),
                     metrics.horizontalAdvance(QStringLiteral("「Taro|<b>iPhone</b>」の")));
}

TEST(PhraseTextWidget, HeightFollowsWidthAndMeasurementsAreKept) {
    PhraseTextWidget widget(
        PhraseText::initVerbatim("文字が大きく見えます。|表示できる量は|少なめです。"));
    widget.setFont(uiFont(12));
    const int wide = widget.heightForWidth(1000);
    const int narrow = widget.heightForWidth(100);
    EXPECT_GT(narrow, wide);
    EXPECT_EQ(widget.sizeHint().height(), wide);
    // A phrase wider than the space wraps inside its own rectangle and stays whole.
    const auto placed = widget.layoutAt(60);
    EXPECT_TRUE(placed[0].wrapsInside);
    EXPECT_LE(placed[0].rect.width(), 60);
    EXPECT_EQ(widget.heightForWidth(100), narrow);
}

TEST(PhraseTextWidget, IsNeverCutByALayoutThatIgnoresHeightForWidth) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* text = new PhraseTextWidget(PhraseText::initVerbatim(
        "iPhone の画素と|1 対 1 で|映します。|いちばん|くっきり|しますが、|"
        "文字は|いちばん|小さくなります。"));
    text->setFixedWidth(150);  // drops the height-for-width flag of the size policy
    column->addWidget(text);
    column->addStretch();
    window.resize(400, 10);
    window.show();
    QApplication::processEvents();
    EXPECT_GT(text->heightForWidth(150), text->sizeHint().height());
    EXPECT_GE(text->height(), text->heightForWidth(150));
}

}  // namespace
}  // namespace duvela::ui

namespace duvela::ui {
namespace {

// The lines of a tooltip's rich text, unescaped.
QStringList toolTipLines(QString rich) {
    const QString start = "<qt><p style=\"white-space:pre\">";
    EXPECT_TRUE(rich.startsWith(start) && rich.endsWith("</p></qt>")) << rich.toStdString();
    rich.remove(start).remove("</p></qt>");
    QStringList lines = rich.split("<br>");
    for (auto& line : lines)
        line.replace("&lt;", "<")
            .replace("&gt;", ">")
            .replace("&quot;", "\"")
            .replace("&amp;", "&");
    return lines;
}

// A tooltip breaks its lines between phrases only, at the width it is given (a text without
// phrase marks after a full stop), and shows outside text as it is; a screen reader is told the
// same words in plain text.
TEST(ToolTips, LinesBreakOnlyBetweenPhrases) {
    const QFont font = uiFont(12);
    const QFontMetricsF metrics(font);
    const std::string login = "トレイに|入るだけです。|あとから|「設定」で|変えられます。";
    struct Case {
        const char* name;
        std::string marked;
        int width;
        QStringList lines;
    };
    const Case cases[] = {
        {"wide enough for all",
         login,
         1000,
         {"トレイに入るだけです。あとから「設定」で変えられます。"}},
        {"narrow: whole phrases a line",
         login,
         static_cast<int>(metrics.horizontalAdvance("トレイに入るだけです。")) + 1,
         {"トレイに入るだけです。", "あとから「設定」で", "変えられます。"}},
        {"a phrase wider than the width stays whole",
         "入るだけです。|あ",
         10,
         {"入るだけです。", "あ"}},
        {"line feeds hold", "一行目\n二行目", 1000, {"一行目", "二行目"}},
        {"outside text is text", "<b>Aya</b> & co", 1000, {"<b>Aya</b> & co"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toolTipLines(phraseToolTip(c.marked, font, c.width)), c.lines) << c.name;

    QWidget widget;
    setPlainToolTip(&widget, "a|b\nc");
    EXPECT_EQ(toolTipLines(widget.toolTip()), (QStringList{"a|b", "c"}));
    EXPECT_EQ(widget.accessibleDescription().toStdString(), "a|b c");
    // Two sentences wider together than a tooltip's line, with no other place to break.
    const std::string first = "Mbps は、ふつうの大きさの画面のときの目安です。";
    const std::string second = "大きな画面では、画素の数に合わせて最大 2 倍まで上げます。";
    setPlainToolTip(&widget, first + second);
    EXPECT_EQ(toolTipLines(widget.toolTip()),
              (QStringList{QString::fromStdString(first), QString::fromStdString(second)}));
    EXPECT_EQ(widget.accessibleDescription().toStdString(), first + second);
    setPhraseToolTip(&widget, login);
    EXPECT_EQ(widget.accessibleDescription().toStdString(),
              "トレイに入るだけです。あとから「設定」で変えられます。");
    setPlainToolTip(&widget, "");
    EXPECT_TRUE(widget.toolTip().isEmpty());
    EXPECT_TRUE(widget.accessibleDescription().isEmpty());
}

TEST(ToolTips, WearThePanelsDarkLook) {
    applyToolTipLook();
    const QPalette palette = QToolTip::palette();
    EXPECT_LT(palette.color(QPalette::ToolTipBase).lightness(), 40);
    EXPECT_EQ(palette.color(QPalette::ToolTipText), toQColor(Duvela::text));
    EXPECT_EQ(QToolTip::font().family(), uiFont(12).family());

    // As shown: dark under its words, which keep their phrases whole.
    const std::string login = "トレイに|入るだけです。|あとから|「設定」で|変えられます。";
    QToolTip::showText(QPoint(100, 100), phraseToolTip(login, QToolTip::font(), 150));
    QWidget* tip = nullptr;
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "qtooltip_label" && widget->isVisible()) tip = widget;
    ASSERT_NE(tip, nullptr);
    const QImage shown = tip->grab().toImage();
    QDir().mkpath(DUVELA_GALLERY_DIR);
    shown.save(DUVELA_GALLERY_DIR "/tooltip-login.png");
    EXPECT_LT(QColor(shown.pixel(shown.width() / 2, 2)).lightness(), 40);
    QToolTip::hideText();
}

}  // namespace
}  // namespace duvela::ui
