// Renders every piece of the look to pictures at scale 1 and 2 (build folder, "gallery"), for a
// developer to look at, and checks that each piece painted something where it should.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

#include <functional>

#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Alert.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/Controls.h"
#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Illustrations.h"
#include "DuvelaUI/Widgets/MenuBarIcon.h"
#include "DuvelaUI/Widgets/PairHeroWidget.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::ui {
namespace {

// Runs a stored function at every paint, which happens on show and again for each rendered scale.
// The function outlives the code that built the sheet, so it must capture loop values and locals
// by value.
class Canvas : public QWidget {
  public:
    Canvas(QSize size, std::function<void(QPainter&)> paint) : paint_(std::move(paint)) {
        setFixedSize(size);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paint_(painter);
    }

  private:
    std::function<void(QPainter&)> paint_;
};

// The label is created without a parent; adding it to a layout hands it to the widget that owns
// the layout. Plain text format keeps Qt from reading a caption as markup.
QLabel* caption(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(uiFont(10));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, toQColor(Duvela::secondaryText));
    label->setPalette(palette);
    return label;
}

// A black sheet holding the pieces, laid out by `fill`.
struct Sheet {
    // The root is a member, so the pieces placed in its layouts are destroyed with the sheet.
    // Pointers to them are good for as long as the sheet lives.
    QWidget root;
    explicit Sheet(const std::function<void(QWidget&)>& fill) {
        QPalette palette = root.palette();
        palette.setColor(QPalette::Window, Qt::black);
        root.setPalette(palette);
        // Without this the root wouldn't fill its background with the palette's black.
        root.setAutoFillBackground(true);
        fill(root);
        // Texts claim their full height once they know their width: settle in a few rounds,
        // shown as a window would be.
        root.show();
        // Each round lets pending layout and resize events run, then fits the root to the size
        // hint they produced; a new width can change a text's height, which the next round picks
        // up.
        for (int round = 0; round < 3; ++round) {
            QApplication::processEvents();
            root.adjustSize();
        }
    }
};

// The image is sized in device pixels, and the pixel ratio lets the widget paint in its own
// coordinates: a 100 by 50 widget at scale 2 gives 200 by 100 pixels. The fill is needed because a
// new QImage starts with undefined contents.
QImage render(QWidget& widget, double scale) {
    QImage image(widget.size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::black);
    widget.render(&image);
    return image;
}

void save(const char* name, QWidget& widget) {
    QDir().mkpath(QStringLiteral(DUVELA_GALLERY_DIR));
    for (double scale : {1.0, 2.0}) {
        const QImage image = render(widget, scale);
        const QString path = QStringLiteral(DUVELA_GALLERY_DIR "/%1@%2x.png")
                                 .arg(QString::fromLatin1(name))
                                 .arg(static_cast<int>(scale));
        EXPECT_TRUE(image.save(path)) << path.toStdString();
    }
}

// How many pixels of a region differ from black.
int litPixels(const QImage& image, QRect region) {
    // Alpha is masked off, so opaque black counts as unlit. QRect's bottom() and right() lie
    // inside the region, hence the <= in both loops. The region is in image pixels, which match
    // widget coordinates at scale 1, and must lie within the image.
    int lit = 0;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) != 0) ++lit;
    return lit;
}

TEST(Gallery, WordmarkAndIllustrations) {
    Sheet sheet([](QWidget& root) {
        auto* grid = new QGridLayout(&root);
        grid->setSpacing(24);
        grid->setContentsMargins(32, 32, 32, 32);
        int row = 0;
        // Puts a piece and its caption side by side; the row moves on with the caption, so the
        // piece has to be added first. Capturing by reference is fine here because add is used
        // only while the sheet is being filled.
        const auto add = [&](QWidget* piece, const QString& text) {
            grid->addWidget(piece, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
            grid->addWidget(caption(text), row++, 1);
        };
        for (double size : {22.0, 34.0}) {
            const QSizeF mark = wordmarkSize(size);
            add(new Canvas(QSize(int(mark.width()) + 20, int(mark.height()) + 20),
                           [size](QPainter& p) { paintWordmark(p, QPointF(10, 10), size); }),
                QStringLiteral("Wordmark %1").arg(size));
        }
        // For 200 the drawing is 128 + 9 = 137 high, so adding 11 to the scaled 128 leaves one
        // pixel above and below the drawing, which starts at (1, 1).
        for (double w : {200.0, 100.0})
            add(new Canvas(QSize(int(w * 1.14) + 2, int(w * 0.64) + 11),
                           [w](QPainter& p) { paintMacIllustration(p, QPointF(1, 1), w); }),
                QStringLiteral("MacIllustration %1").arg(w));
        add(new Canvas(QSize(210, 140),
                       [](QPainter& p) {
                           paintPhoneIllustration(p, QPointF(1, 1), 64, true);
                           paintPhoneIllustration(p, QPointF(80, 1), 64, false);
                           paintPhoneIllustration(p, QPointF(160, 50), 40, true);
                       }),
            QStringLiteral("PhoneIllustration 64 lit, 64 dark, 40 lit"));
        add(new Canvas(QSize(150, 70),
                       [](QPainter& p) {
                           paintMiniDesktop(p, QRectF(0, 0, 100, 60));
                           paintMiniDesktop(p, QRectF(110, 0, 40, 30));
                       }),
            QStringLiteral("MiniDesktop 100×60, 40×30"));
        // The canvas size comes from the same geometry and sizes that the paint call uses, plus 20
        // on each side. Change the two pairs of numbers together, or the drawing may be cut off.
        const auto pair = PairRowGeometry::illustration(200, 64);
        add(new Canvas(QSize(int(pair.width) + 40, int(pair.height) + 40),
                       [](QPainter& p) { paintPairIllustration(p, QPointF(20, 20), 200, 64); }),
            QStringLiteral("PairIllustration 200 + 64"));
        add(new Canvas(QSize(340, 200),
                       [](QPainter& p) {
                           paintSeamLine(p, QRectF(40, 30, 20, 140), SeamAxis::vertical);
                           paintSeamLine(p, QRectF(110, 90, 200, 20), SeamAxis::horizontal);
                       }),
            QStringLiteral("SeamLine vertical, horizontal"));
        add(new Canvas(QSize(260, 200),
                       [](QPainter& p) {
                           // The spill ends at x = 30 + 190 = 220, and the seam, 2 wide from 219,
                           // is centred on that edge.
                           paintSeamSpill(p, QRectF(30, 10, 190, 180));
                           paintSeamLine(p, QRectF(219, 10, 2, 180), SeamAxis::vertical);
                       }),
            QStringLiteral("SeamSpill 190 with its seam"));
    });
    save("illustrations", sheet.root);
    const QImage image = render(sheet.root, 1);
    // The region starts at the grid's margins, where the first wordmark sits, and is 4800 pixels
    // in all.
    EXPECT_GT(litPixels(image, QRect(32, 32, 120, 40)), 50);
}

TEST(Gallery, PairHeroInEachGlow) {
    Sheet sheet([](QWidget& root) {
        auto* grid = new QGridLayout(&root);
        grid->setSpacing(28);
        grid->setContentsMargins(32, 32, 32, 32);
        // Counts the heroes, not the columns: three go in a row, and each row of heroes has a row
        // of captions below it. The fifth, number 4, lands in row 2, column 1, with its caption in
        // row 3.
        int column = 0;
        struct Hero {
            PairHeroGlow glow;
            double mac, phone;
            bool left;
            const char* name;
        };
        for (const Hero& h : {Hero{PairHeroGlow::off, 150, 44, false, "off"},
                              Hero{PairHeroGlow::dim, 150, 44, false, "dim"},
                              Hero{PairHeroGlow::growing, 150, 44, false, "growing (start)"},
                              Hero{PairHeroGlow::on, 150, 44, false, "on"},
                              Hero{PairHeroGlow::on, 118, 35, true, "on 118/35 phone left"},
                              Hero{PairHeroGlow::on, 58, 18, false, "on 58/18"}}) {
            auto* hero = new PairHeroWidget(h.glow, h.mac, h.phone, h.left);
            grid->addWidget(hero, (column / 3) * 2, column % 3, Qt::AlignCenter);
            grid->addWidget(caption(QString::fromUtf8(h.name)), (column / 3) * 2 + 1, column % 3,
                            Qt::AlignCenter);
            ++column;
        }
    });
    save("pairhero", sheet.root);
}

TEST(Gallery, ButtonsEnabledAndDisabled) {
    Sheet sheet([](QWidget& root) {
        auto* grid = new QGridLayout(&root);
        grid->setSpacing(14);
        grid->setContentsMargins(24, 24, 24, 24);
        for (int column = 0; column < 2; ++column) {
            const bool enabled = column == 0;
            // Built anew for each column, since a widget has one parent and one enabled state.
            QWidget* pieces[] = {
                new MacPrimaryButton(QStringLiteral("iPhone を追加"), true),
                new MacGlassButton(QStringLiteral("iPhone を追加"), "qrcode"),
                new MacGlassButton(QStringLiteral("大きく表示")),
                new MacTextButton(QStringLiteral("すべての登録を消す"),
                                  "arrow.triangle.2.circlepath"),
                new MacTextButton(QStringLiteral("やめる")),
            };
            grid->addWidget(
                caption(enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")), 0,
                column);
            int row = 1;
            for (QWidget* piece : pieces) {
                piece->setEnabled(enabled);
                piece->setMinimumWidth(piece->sizeHint().width());
                // Text buttons keep their own width at the left; an empty alignment lets the
                // others fill the cell.
                grid->addWidget(
                    piece, row++, column,
                    dynamic_cast<MacTextButton*>(piece) ? Qt::AlignLeft : Qt::Alignment());
            }
            grid->setColumnMinimumWidth(column, 240);
        }
    });
    save("buttons", sheet.root);
}

// The field, the pop-up menu and a menu on the dark glass: dark faces with light text, never
// the toolkit's light grey.
TEST(Gallery, FieldAndMenusOnTheDarkLook) {
    // Set inside the fill function, which therefore captures by reference, and read after the
    // sheet is built. The sheet's root owns the widgets.
    QLineEdit* empty = nullptr;
    QLineEdit* filled = nullptr;
    PopUpMenu* menu = nullptr;
    Sheet sheet([&](QWidget& root) {
        auto* column = new QVBoxLayout(&root);
        column->setSpacing(14);
        column->setContentsMargins(24, 24, 24, 24);
        empty = new QLineEdit;
        empty->setPlaceholderText(QStringLiteral("iPhone"));
        filled = new QLineEdit(QStringLiteral("仕事の iPhone"));
        for (auto* field : {empty, filled}) {
            applyTextFieldLook(field);
            field->setFixedWidth(240);
            column->addWidget(field);
        }
        menu = new PopUpMenu;
        for (const char* entry : {"10 秒", "30 秒", "2 分"})
            menu->addItem(QString::fromUtf8(entry));
        menu->setCurrentIndex(1);
        column->addWidget(menu, 0, Qt::AlignLeft);
        auto* off = new PopUpMenu;
        off->addItem(QStringLiteral("30 秒"));
        off->setEnabled(false);
        column->addWidget(off, 0, Qt::AlignLeft);
    });
    save("controls", sheet.root);
    const QImage picture = render(sheet.root, 1);
    for (QWidget* face : std::initializer_list<QWidget*>{empty, filled, menu}) {
        // The layout sits directly on the root, so geometry() is already in picture coordinates at
        // scale 1. The sample lies 4 right of and 12 below the corner, inside the face.
        const QColor inside = picture.pixelColor(face->geometry().topLeft() + QPoint(4, 12));
        EXPECT_LT(inside.lightness(), 60) << face->metaObject()->className();
    }
    // Left alignment keeps the column from stretching the menu, so it has to end up at exactly the
    // size it asks for.
    EXPECT_EQ(menu->sizeHint(), menu->size());

    QMenu list;
    applyMenuLook(&list);
    list.addAction(QStringLiteral("問題の時刻を記録"));
    list.addAction(QStringLiteral("使えない項目"))->setEnabled(false);
    // popup() returns at once, where exec() would block the test until the menu closed.
    list.popup(QPoint(40, 40));
    QApplication::processEvents();
    // Shows the first entry highlighted in the saved picture.
    list.setActiveAction(list.actions().front());
    save("menu", list);
    const QImage shown = render(list, 1);
    // Samples the middle, 8 pixels above the bottom edge, away from the highlighted first entry.
    EXPECT_LT(shown.pixelColor(shown.width() / 2, shown.height() - 8).lightness(), 60);
    EXPECT_EQ(list.font().family(), uiFont(13).family());
}

TEST(Gallery, EverySymbol) {
    Sheet sheet([](QWidget& root) {
        auto* grid = new QGridLayout(&root);
        grid->setHorizontalSpacing(10);
        grid->setVerticalSpacing(4);
        grid->setContentsMargins(16, 16, 16, 16);
        int i = 0;
        std::vector<std::string_view> names(symbolNames().begin(), symbolNames().end());
        // A name outside the list must be paintable too, so it gets a cell like the others.
        names.push_back("unknown.name");
        for (std::string_view name : names) {
            // The painter runs after this loop, so it keeps its own string rather than a view.
            const std::string copy(name);
            auto* cell = new QWidget;
            auto* column = new QVBoxLayout(cell);
            column->setContentsMargins(0, 0, 0, 0);
            column->addWidget(
                new Canvas(QSize(84, 26),
                           [copy](QPainter& p) {
                               paintSymbol(p, copy, QRectF(0, 1, 24, 24), toQColor(Duvela::text));
                               paintSymbol(p, copy, QRectF(32, 7, 13, 13), toQColor(Duvela::text),
                                           FontWeight::semibold);
                               paintSymbol(p, copy, QRectF(54, 8, 11, 11),
                                           toQColor(Duvela::secondaryText), FontWeight::semibold);
                           }),
                0, Qt::AlignLeft);
            column->addWidget(caption(QString::fromStdString(copy)));
            // Six cells to a row: the eighth symbol, number 7, goes to row 1, column 1.
            grid->addWidget(cell, i / 6, i % 6);
            ++i;
        }
    });
    save("symbols", sheet.root);
}

TEST(Gallery, MenuBarIconStatesAtEightTimes) {
    Sheet sheet([](QWidget& root) {
        auto* grid = new QGridLayout(&root);
        grid->setSpacing(16);
        grid->setContentsMargins(16, 16, 16, 16);
        int i = 0;
        for (bool attention : {false, true})
            for (int level : {0, 1, 2}) {
                // The icon is 176 by 128 at eight times, so 22 by 16 at its normal size; the extra
                // 8 leaves a border of 4 all round.
                auto* icon = new Canvas(QSize(176 + 8, 128 + 8), [level, attention](QPainter& p) {
                    // A light menu bar behind the black template.
                    p.fillRect(QRectF(0, 0, 184, 136), QColor(0xE8, 0xE6, 0xE3));
                    // The icon is its own image: its hole clears only the icon.
                    p.drawImage(QRectF(4, 4, 176, 128), menuBarIconImage(level, attention, 8));
                });
                // Each attention state fills one row of three levels with captions below. Level 1
                // with attention is number 4: row 2, column 1, caption in row 3.
                grid->addWidget(icon, (i / 3) * 2, i % 3);
                grid->addWidget(
                    caption(QStringLiteral("level %1%2")
                                .arg(level)
                                .arg(attention ? QStringLiteral(", attention") : QString())),
                    (i / 3) * 2 + 1, i % 3);
                ++i;
            }
    });
    save("menubaricon", sheet.root);
}

TEST(Gallery, GlassCardsAndPhraseSamples) {
    Sheet sheet([](QWidget& root) {
        auto* column = new QVBoxLayout(&root);
        column->setSpacing(14);
        column->setContentsMargins(18, 18, 18, 18);
        // Two margins of 18, the three text widths used below and two gaps of 20 make 736. These
        // numbers must follow the widths and spacing further down. With the width fixed,
        // adjustSize() can change only the height.
        root.setFixedWidth(18 + 120 + 20 + 200 + 20 + 340 + 18);
        // Builds one phrase text; spacing and centring have defaults that most calls leave alone.
        const auto phrase = [](const std::string& marked, double size, const Color& color,
                               double spacing = 5, bool centred = false) {
            auto* text = new PhraseTextWidget(PhraseText::initVerbatim(marked, spacing));
            text->setFont(uiFont(size));
            text->setTextColor(toQColor(color));
            text->setCentred(centred);
            return text;
        };
        for (const auto& [strong, radius] : {std::pair{false, 16.0}, std::pair{true, 18.0}}) {
            auto* card = new GlassCard(nullptr, strong, radius);
            auto* inside = new QVBoxLayout(card);
            inside->setContentsMargins(14, 10, 14, 10);
            auto* title = new QLabel(strong ? QStringLiteral("strong, radius 18")
                                            : QStringLiteral("normal, radius 16"));
            title->setTextFormat(Qt::PlainText);
            title->setFont(uiFont(13, FontWeight::medium));
            QPalette palette = title->palette();
            palette.setColor(QPalette::WindowText, toQColor(Duvela::text));
            title->setPalette(palette);
            inside->addWidget(title);
            inside->addWidget(phrase(placementChoiceHint(false), 11, Duvela::secondaryText));
            column->addWidget(card);
        }
        auto* widths = new QHBoxLayout;
        widths->setSpacing(20);
        // The same hint at three widths shows how its phrases wrap; top alignment keeps the
        // shorter ones from being centred beside the tallest.
        for (int width : {120, 200, 340}) {
            auto* text = phrase(placementChoiceHint(true), 13, Duvela::text);
            text->setFixedWidth(width);
            widths->addWidget(text, 0, Qt::AlignTop);
        }
        column->addLayout(widths);
        auto* centred =
            phrase(textSizeDetail(TextSizePreference::native), 12, Duvela::secondaryText, 5, true);
        centred->setFixedWidth(260);
        column->addWidget(centred, 0, Qt::AlignHCenter);
        // The inserted name holds a bar, tags and a line break. It is escaped before it is joined
        // to the text, because the bars written around it are phrase marks and the name's own bar
        // must not act as one.
        column->addWidget(phrase(
            "「" + PhraseText::escapeOutsideText("Taro|<b>iPhone</b>\nX") + "」の|登録を|消す", 13,
            Duvela::warning));
        // Very short phrases, a blank line and a line spacing of 1 instead of the default 5.
        column->addWidget(
            phrase("Mac|の|画面\n\n設定。|Mac|Wi-Fi|（5GHz）", 12, Duvela::glowLight, 1));
    });
    save("glass_and_phrases", sheet.root);
}

// Each style of alert, as the program shows it; the icon sits in its corner whatever the style.
TEST(Gallery, AlertInEachStyle) {
    using Style = AlertContent::Style;
    const std::pair<Style, const char*> styles[] = {{Style::informational, "alert-informational"},
                                                    {Style::warning, "alert-warning"},
                                                    {Style::critical, "alert-critical"}};
    for (const auto& [style, name] : styles) {
        Alert alert({.style = style,
                     .message = "一部を削除できませんでした",
                     .informative = "・記録（ログ）\n\nサポートの「Duvela を削除したい」の手順で、"
                                    "残りを消してください。",
                     .buttons = {"デスクトップの設定を開く", "サポートを開く", "終了"},
                     .defaultButton = 2,
                     .cancelButton = 2});
        alert.show();
        // The alert is a window of its own, outside a Sheet, so it needs the same rounds of
        // settling before it is rendered.
        for (int round = 0; round < 3; ++round) {
            QApplication::processEvents();
            alert.adjustSize();
        }
        save(name, alert);
        const QImage image = render(alert, 1);
        // The square holds 56 * 56 = 3136 pixels, so a little under a tenth of them must be lit.
        // The name in the message tells which style failed.
        EXPECT_GT(litPixels(image, QRect(20, 20, 56, 56)), 300) << name;
    }
}

}  // namespace
}  // namespace duvela::ui
