/*
 * Paints named line icons by running small drawing functions, looked up by name in one table. The
 * drawings work in a unit square through Pen, which wraps the painter of a temporary transparent
 * layer. paintSymbol prepares that layer, its scale and its stroke, runs the drawing, and then
 * places the finished layer on the caller's painter. The drawings rely on this setup: a
 * round-capped pen, no brush, and a layer where erasing touches nothing but the symbol. A drawing
 * that changes painter state has to restore it before it goes on with strokes that need the old
 * state.
 */
#include "DuvelaUI/Widgets/Symbols.h"

#include <QPainterPath>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <numbers>

#include "DuvelaUI/Widgets/Shapes.h"

namespace duvela::ui {

namespace {

// Drawing in a unit square: (0,0) top-left, (1,1) bottom-right.
struct Pen {
    // A reference, so copies and erasers made from the same painter share its transform, pen and
    // composition mode.
    QPainter& p;
    // Kept apart from the painter's pen because discs, fills and text take their colour from here.
    QColor color;

    void line(double x1, double y1, double x2, double y2) {
        p.drawLine(QPointF(x1, y1), QPointF(x2, y2));
    }
    void polyline(std::initializer_list<QPointF> points) {
        p.drawPolyline(std::data(points), static_cast<int>(points.size()));
    }
    void circle(double cx, double cy, double r) { p.drawEllipse(QPointF(cx, cy), r, r); }
    void disc(double cx, double cy, double r) {
        // The restore brings back the stroke pen and the empty brush. Without it, later circles
        // and paths would be filled and lose their outline.
        p.save();
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(cx, cy), r, r);
        p.restore();
    }
    void rect(double x, double y, double w, double h, double r) {
        p.drawPath(roundedRect(QRectF(x, y, w, h), r));
    }
    // Ignores the current pen, so a filled shape ends exactly at its path, while an outlined one
    // is wider by half a stroke.
    void fill(const QPainterPath& path) { p.fillPath(path, color); }
    // An arc around (cx, cy) from `start` degrees, counter-clockwise for positive `span`.
    void arc(double cx, double cy, double r, double start, double span) {
        QPainterPath path;
        // Moves to the arc's start first; arcTo alone would add a line from the path's origin at
        // (0, 0).
        path.arcMoveTo(QRectF(cx - r, cy - r, 2 * r, 2 * r), start);
        path.arcTo(QRectF(cx - r, cy - r, 2 * r, 2 * r), start, span);
        p.drawPath(path);
    }
    void arrowHead(double x, double y, double dx, double dy, double size = 0.16) {
        // Two strokes back from the tip, at ±40° from the direction (dx, dy).
        const double angle = std::atan2(dy, dx);
        for (double side : {-1.0, 1.0}) {
            // Adding pi turns the direction round, so the strokes run backwards from the tip. For
            // a tip at (0.5, 0.08) pointing up with size 0.17, they end about 0.13 lower and 0.11
            // to either side. Only the angle of (dx, dy) counts, not its length.
            const double a = angle + std::numbers::pi + side * 0.7;
            line(x, y, x + size * std::cos(a), y + size * std::sin(a));
        }
    }
    void text(const QString& glyph, double x, double y, double size) {
        // The letter is set at size 100 and scaled down, because a font size below 1, as the unit
        // square would need, isn't usable.
        QFont font = uiFont(100, FontWeight::bold);
        p.save();
        // Moving before scaling keeps x and y in unit-square coordinates; they become the centre
        // of the text box. A size of 0.78 makes that box 0.78 wide.
        p.translate(x, y);
        p.scale(size / 100, size / 100);
        p.setFont(font);
        p.setPen(color);
        p.drawText(QRectF(-50, -70, 100, 140), Qt::AlignCenter, glyph);
        p.restore();
    }
};

void phone(Pen& d) {
    d.rect(0.3, 0.08, 0.4, 0.84, 0.1);
    d.line(0.45, 0.16, 0.55, 0.16);
}
// Each point is scaled by `s` and then shifted by (ox, oy). With 0.6, 0.2, 0.2 the mark stays
// centred, since 0.2 + 0.6 * 0.5 = 0.5, and runs from x 0.32 to 0.68, which fits inside a circle.
void checkmarkStroke(Pen& d, double s = 1, double ox = 0, double oy = 0) {
    d.polyline({{ox + 0.2 * s, oy + 0.52 * s},
                {ox + 0.42 * s, oy + 0.74 * s},
                {ox + 0.8 * s, oy + 0.28 * s}});
}
void xStroke(Pen& d, double inset) {
    d.line(inset, inset, 1 - inset, 1 - inset);
    d.line(1 - inset, inset, inset, 1 - inset);
}
void wifiArcs(Pen& d, int arcs) {
    // The radii are 0.2, 0.4 and 0.6 for three arcs. Each spans 50 to 130 degrees, which is even
    // on both sides of straight up.
    for (int i = 0; i < arcs; ++i) d.arc(0.5, 0.82, 0.2 + 0.2 * i, 50, 80);
    d.disc(0.5, 0.8, 0.07);
}
// `inside` has to draw with the Pen it is given, not with `d`: in the filled form that Pen is the
// eraser.
void circled(Pen& d, bool filled, const std::function<void(Pen&)>& inside) {
    if (!filled) {
        d.circle(0.5, 0.5, 0.42);
        inside(d);
        return;
    }
    // A filled disc with the inner drawing cut out.
    d.p.save();
    QPainterPath disc;
    disc.addEllipse(QPointF(0.5, 0.5), 0.44, 0.44);
    d.fill(disc);
    // From here on, strokes make the pixels they cover transparent, whatever their colour. The
    // disc must be filled before this, and the layer needs an alpha channel for the holes to show
    // what lies behind.
    d.p.setCompositionMode(QPainter::CompositionMode_Clear);
    // Copying the current pen keeps its width and round caps, so the cut-out is as heavy as the
    // strokes of the outlined form.
    QPen cut = d.p.pen();
    cut.setColor(Qt::black);
    d.p.setPen(cut);
    // Shares the painter and thus its clearing mode. Its opaque colour makes discs erase fully
    // even when the symbol's own colour is translucent.
    Pen eraser{d.p, Qt::black};
    inside(eraser);
    d.p.restore();
}
void chevron(Pen& d, double angleDegrees) {
    d.p.save();
    // The points below lie around the origin, so the rotation turns them about the middle of the
    // square. Unrotated, the chevron points right; positive angles turn clockwise because y grows
    // downwards, so 90 points down and -90 up.
    d.p.translate(0.5, 0.5);
    d.p.rotate(angleDegrees);
    d.polyline({{-0.14, -0.3}, {0.14, 0}, {-0.14, 0.3}});
    d.p.restore();
}
void triangleMark(Pen& d, bool filled) {
    QPainterPath t;
    t.moveTo(0.5, 0.1);
    t.lineTo(0.93, 0.86);
    t.lineTo(0.07, 0.86);
    t.closeSubpath();
    if (filled) {
        d.fill(t);
        // The exclamation mark is erased from the filled triangle, as in circled(), while the
        // outlined form below draws it in the symbol's colour.
        Pen eraser{d.p, Qt::black};
        d.p.save();
        d.p.setCompositionMode(QPainter::CompositionMode_Clear);
        eraser.line(0.5, 0.38, 0.5, 0.6);
        eraser.disc(0.5, 0.73, 0.045);
        d.p.restore();
        return;
    }
    d.p.drawPath(t);
    d.line(0.5, 0.4, 0.5, 0.6);
    d.disc(0.5, 0.73, 0.045);
}
void document(Pen& d) {
    d.polyline(
        {{0.62, 0.08}, {0.22, 0.08}, {0.22, 0.92}, {0.78, 0.92}, {0.78, 0.24}, {0.62, 0.08}});
    d.polyline({{0.62, 0.08}, {0.62, 0.24}, {0.78, 0.24}});
}
void circularArrow(Pen& d, double cx, double cy, double r, double start, double span) {
    d.arc(cx, cy, r, start, span);
    const double end = (start + span) * std::numbers::pi / 180;
    // The y term is subtracted because arc angles run counter-clockwise while y grows downwards.
    const double x = cx + r * std::cos(end), y = cy - r * std::sin(end);
    // The head points along the arc's direction of travel.
    const double dir = span > 0 ? 1 : -1;
    // This is the tangent at the arc's end, reversed for a clockwise arc. With start 120 and span
    // -300 the arc ends at -180 degrees, its leftmost point, and the head points to (0, -1),
    // straight up.
    d.arrowHead(x, y, -std::sin(end) * dir, -std::cos(end) * dir, 0.16);
}
// The head sits on the end of the shaft the arrow points to: the top for up, the bottom inside the
// tray for down.
void trayArrow(Pen& d, bool up) {
    d.polyline({{0.22, 0.5}, {0.22, 0.9}, {0.78, 0.9}, {0.78, 0.5}});
    if (up) {
        d.line(0.5, 0.08, 0.5, 0.64);
        d.arrowHead(0.5, 0.08, 0, -1, 0.17);
    } else {
        d.line(0.5, 0.1, 0.5, 0.66);
        d.arrowHead(0.5, 0.66, 0, 1, 0.17);
    }
}
void gear(Pen& d) {
    QPainterPath teeth;
    constexpr int count = 8;
    for (int i = 0; i < count * 2; ++i) {
        // Sixteen steps of 22.5 degrees alternate between tooth (0.44) and notch (0.34), each
        // centred on its own angle.
        const double a = i * std::numbers::pi / count;
        const double r = (i % 2 == 0) ? 0.44 : 0.34;
        // Half a step either way: step 0 covers -11.25 to 11.25 degrees. The next step begins at
        // the angle where this one ends but at the other radius, so the joining line forms the
        // straight flank of a tooth.
        const double a0 = a - std::numbers::pi / count / 2, a1 = a + std::numbers::pi / count / 2;
        const QPointF p0(0.5 + r * std::cos(a0), 0.5 + r * std::sin(a0));
        const QPointF p1(0.5 + r * std::cos(a1), 0.5 + r * std::sin(a1));
        if (i == 0)
            teeth.moveTo(p0);
        else
            teeth.lineTo(p0);
        teeth.lineTo(p1);
    }
    teeth.closeSubpath();
    d.p.drawPath(teeth);
    d.circle(0.5, 0.5, 0.13);
}
void raisedHand(Pen& d) {
    for (double x : {0.3, 0.44, 0.58}) d.line(x, 0.5, x, 0.16);
    d.line(0.72, 0.5, 0.72, 0.26);
    // The palm stays an open path, so no stroke closes it across the base of the fingers.
    QPainterPath palm;
    palm.moveTo(0.24, 0.46);
    palm.lineTo(0.24, 0.66);
    palm.quadTo(0.3, 0.92, 0.52, 0.92);
    palm.quadTo(0.78, 0.92, 0.78, 0.6);
    palm.lineTo(0.78, 0.44);
    d.p.drawPath(palm);
}

void folderShape(Pen& d) {
    d.polyline({{0.08, 0.84},
                {0.08, 0.2},
                {0.38, 0.2},
                {0.46, 0.3},
                {0.92, 0.3},
                {0.92, 0.84},
                {0.08, 0.84}});
    // Drawn below the tab, at 0.4, to set the front of the folder apart from its top edge at 0.3.
    d.line(0.08, 0.4, 0.92, 0.4);
}
void clockFace(Pen& d, double cx = 0.5, double cy = 0.5, double r = 0.42) {
    d.circle(cx, cy, r);
    // The hands scale with the radius and meet at the centre; one points straight up, the shorter
    // one right and down.
    d.polyline({{cx, cy - r * 0.6}, {cx, cy}, {cx + r * 0.45, cy + r * 0.3}});
}
void battery(Pen& d, double level) {
    d.rect(0.06, 0.3, 0.78, 0.4, 0.08);
    d.line(0.92, 0.42, 0.92, 0.58);
    if (level > 0) {
        QPainterPath charge;
        // `level` is a fraction from 0 to 1. At 0.25 the bar is 0.155 wide; at 1 it ends at 0.76,
        // which leaves the same 0.08 to the case as on the left.
        charge.addRect(QRectF(0.14, 0.38, 0.62 * level, 0.24));
        d.fill(charge);
    }
}

using Drawing = void (*)(Pen&);

const std::map<std::string_view, Drawing>& drawings() {
    // Built on the first call and kept for the program's life. The keys view string literals, so
    // they stay valid, and the lambdas capture nothing, which lets them convert to plain function
    // pointers. The map sorts by name, and symbolNames() lists the names in that order.
    static const std::map<std::string_view, Drawing> table = {
        {"antenna.radiowaves.left.and.right",
         [](Pen& d) {
             d.line(0.5, 0.42, 0.5, 0.92);
             d.disc(0.5, 0.38, 0.07);
             // The left arcs are centred on 180 degrees and the right ones on 0, so each pair
             // mirrors the other around the mast.
             d.arc(0.5, 0.38, 0.2, 130, 100);
             d.arc(0.5, 0.38, 0.2, -50, 100);
             d.arc(0.5, 0.38, 0.36, 135, 90);
             d.arc(0.5, 0.38, 0.36, -45, 90);
         }},
        {"arrow.clockwise", [](Pen& d) { circularArrow(d, 0.5, 0.54, 0.34, 120, -300); }},
        {"arrow.down.circle",
         [](Pen& d) {
             circled(d, false, [](Pen& i) {
                 i.line(0.5, 0.26, 0.5, 0.72);
                 i.arrowHead(0.5, 0.72, 0, 1, 0.18);
             });
         }},
        {"arrow.down.circle.fill",
         [](Pen& d) {
             circled(d, true, [](Pen& i) {
                 i.line(0.5, 0.26, 0.5, 0.72);
                 i.arrowHead(0.5, 0.72, 0, 1, 0.18);
             });
         }},
        {"arrow.triangle.2.circlepath",
         [](Pen& d) {
             // The two arcs start half a turn apart and run 150 degrees clockwise, which leaves a
             // gap of 30 degrees after each head.
             circularArrow(d, 0.5, 0.5, 0.34, 160, -150);
             circularArrow(d, 0.5, 0.5, 0.34, -20, -150);
         }},
        {"arrow.up.left.and.arrow.down.right",
         [](Pen& d) {
             d.line(0.14, 0.14, 0.42, 0.42);
             d.polyline({{0.14, 0.42}, {0.14, 0.14}, {0.42, 0.14}});
             d.line(0.58, 0.58, 0.86, 0.86);
             d.polyline({{0.58, 0.86}, {0.86, 0.86}, {0.86, 0.58}});
         }},
        {"arrow.up.right",
         [](Pen& d) {
             d.line(0.2, 0.8, 0.8, 0.2);
             d.polyline({{0.36, 0.2}, {0.8, 0.2}, {0.8, 0.64}});
         }},
        {"battery.0percent", [](Pen& d) { battery(d, 0); }},
        {"battery.25percent", [](Pen& d) { battery(d, 0.25); }},
        {"cable.connector",
         [](Pen& d) {
             d.rect(0.3, 0.1, 0.4, 0.42, 0.06);
             d.line(0.42, 0.1, 0.42, 0.24);
             d.line(0.58, 0.1, 0.58, 0.24);
             d.rect(0.4, 0.52, 0.2, 0.14, 0.02);
             d.line(0.5, 0.66, 0.5, 0.94);
         }},
        {"checkmark", [](Pen& d) { checkmarkStroke(d); }},
        {"checkmark.circle",
         [](Pen& d) { circled(d, false, [](Pen& i) { checkmarkStroke(i, 0.6, 0.2, 0.2); }); }},
        {"checkmark.circle.fill",
         [](Pen& d) { circled(d, true, [](Pen& i) { checkmarkStroke(i, 0.6, 0.2, 0.2); }); }},
        {"chevron.backward", [](Pen& d) { chevron(d, 180); }},
        {"chevron.down", [](Pen& d) { chevron(d, 90); }},
        {"chevron.right", [](Pen& d) { chevron(d, 0); }},
        {"chevron.up", [](Pen& d) { chevron(d, -90); }},
        {"clock", [](Pen& d) { clockFace(d); }},
        {"clock.arrow.circlepath",
         [](Pen& d) {
             // Runs clockwise from 200 to -120 degrees; the open 40 degrees keep the head clear of
             // the arc's start.
             circularArrow(d, 0.5, 0.5, 0.4, 200, -320);
             d.polyline({{0.5, 0.3}, {0.5, 0.5}, {0.64, 0.6}});
         }},
        {"desktopcomputer",
         [](Pen& d) {
             d.rect(0.08, 0.14, 0.84, 0.56, 0.06);
             d.line(0.5, 0.7, 0.5, 0.86);
             d.line(0.3, 0.88, 0.7, 0.88);
         }},
        {"display.trianglebadge.exclamationmark",
         [](Pen& d) {
             // The screen's outline stays open at the lower right, where the badge goes, so the
             // two don't cross.
             d.polyline({{0.5, 0.7}, {0.08, 0.7}, {0.08, 0.14}, {0.92, 0.14}, {0.92, 0.4}});
             d.line(0.3, 0.88, 0.5, 0.88);
             d.p.save();
             d.p.translate(0.52, 0.44);
             // The scale applies to the pen as well, so the badge's strokes are about half as
             // thick as the screen's.
             d.p.scale(0.48, 0.48);
             triangleMark(d, false);
             d.p.restore();
         }},
        {"doc.on.doc",
         [](Pen& d) {
             d.rect(0.32, 0.06, 0.52, 0.64, 0.06);
             // Only the part of the rear sheet that shows past the front one is drawn, since
             // outlines wouldn't hide what lies under them.
             d.polyline({{0.22, 0.26}, {0.16, 0.26}, {0.16, 0.94}, {0.66, 0.94}, {0.66, 0.82}});
         }},
        {"doc.text",
         [](Pen& d) {
             document(d);
             for (double y : {0.46, 0.6, 0.74}) d.line(0.34, y, 0.66, y);
         }},
        {"doc.text.magnifyingglass",
         [](Pen& d) {
             document(d);
             d.line(0.34, 0.4, 0.6, 0.4);
             d.circle(0.5, 0.64, 0.13);
             d.line(0.6, 0.74, 0.72, 0.86);
         }},
        {"eject",
         [](Pen& d) {
             QPainterPath t;
             t.moveTo(0.5, 0.14);
             t.lineTo(0.86, 0.56);
             t.lineTo(0.14, 0.56);
             t.closeSubpath();
             d.p.drawPath(t);
             d.line(0.14, 0.78, 0.86, 0.78);
         }},
        {"ellipsis.circle",
         [](Pen& d) {
             circled(d, false, [](Pen& i) {
                 for (double x : {0.3, 0.5, 0.7}) i.disc(x, 0.5, 0.05);
             });
         }},
        {"envelope",
         [](Pen& d) {
             d.rect(0.08, 0.2, 0.84, 0.6, 0.06);
             d.polyline({{0.1, 0.24}, {0.5, 0.54}, {0.9, 0.24}});
         }},
        {"exclamationmark.triangle", [](Pen& d) { triangleMark(d, false); }},
        {"exclamationmark.triangle.fill", [](Pen& d) { triangleMark(d, true); }},
        {"eye.slash",
         [](Pen& d) {
             QPainterPath eye;
             eye.moveTo(0.06, 0.5);
             // A quadratic curve goes halfway to its control point, so the lid peaks at y 0.29 and
             // not at 0.08.
             eye.quadTo(0.5, 0.08, 0.94, 0.5);
             eye.quadTo(0.5, 0.92, 0.06, 0.5);
             d.p.drawPath(eye);
             d.circle(0.5, 0.5, 0.13);
             d.line(0.16, 0.12, 0.84, 0.88);
         }},
        {"flag",
         [](Pen& d) {
             d.line(0.22, 0.08, 0.22, 0.94);
             d.polyline({{0.22, 0.12}, {0.8, 0.12}, {0.66, 0.32}, {0.8, 0.52}, {0.22, 0.52}});
         }},
        {"folder", [](Pen& d) { folderShape(d); }},
        {"folder.badge.plus",
         [](Pen& d) {
             folderShape(d);
             d.line(0.62, 0.62, 0.82, 0.62);
             d.line(0.72, 0.52, 0.72, 0.72);
         }},
        {"gauge.with.dots.needle.67percent",
         [](Pen& d) {
             d.arc(0.5, 0.6, 0.4, -20, 220);
             for (int i = 0; i <= 4; ++i) {
                 // The dots sit at 200, 145, 90, 35 and -20 degrees, so the first and last line up
                 // with the ends of the outer arc.
                 const double a = (200 - i * 55) * std::numbers::pi / 180;
                 d.disc(0.5 + 0.28 * std::cos(a), 0.6 - 0.28 * std::sin(a), 0.03);
             }
             d.line(0.5, 0.6, 0.68, 0.4);
         }},
        {"gearshape", [](Pen& d) { gear(d); }},
        {"hand.raised", [](Pen& d) { raisedHand(d); }},
        {"hand.raised.slash",
         [](Pen& d) {
             raisedHand(d);
             d.line(0.1, 0.08, 0.9, 0.94);
         }},
        {"hand.tap",
         [](Pen& d) {
             d.arc(0.42, 0.3, 0.18, 0, 180);
             d.line(0.42, 0.3, 0.42, 0.7);
             QPainterPath palm;
             palm.moveTo(0.42, 0.56);
             palm.lineTo(0.76, 0.62);
             palm.lineTo(0.7, 0.94);
             palm.lineTo(0.4, 0.94);
             palm.lineTo(0.24, 0.7);
             d.p.drawPath(palm);
         }},
        {"info.circle",
         [](Pen& d) {
             circled(d, false, [](Pen& i) {
                 i.disc(0.5, 0.3, 0.05);
                 i.line(0.5, 0.44, 0.5, 0.72);
             });
         }},
        {"info.circle.fill",
         [](Pen& d) {
             circled(d, true, [](Pen& i) {
                 i.disc(0.5, 0.3, 0.06);
                 i.line(0.5, 0.44, 0.5, 0.72);
             });
         }},
        {"iphone", phone},
        {"iphone.gen3", phone},
        {"list.bullet.rectangle",
         [](Pen& d) {
             d.rect(0.06, 0.14, 0.88, 0.72, 0.08);
             for (double y : {0.36, 0.5, 0.64}) {
                 d.disc(0.24, y, 0.035);
                 d.line(0.34, y, 0.78, y);
             }
         }},
        {"lock.open",
         [](Pen& d) {
             d.rect(0.2, 0.46, 0.6, 0.46, 0.06);
             d.polyline({{0.34, 0.46}, {0.34, 0.32}});
             d.arc(0.5, 0.3, 0.16, 180, -180);
             // The right leg ends at 0.36, short of the body's top at 0.46, and this gap is what
             // makes the lock look open.
             d.line(0.66, 0.3, 0.66, 0.36);
         }},
        {"lock.shield",
         [](Pen& d) {
             QPainterPath shield;
             shield.moveTo(0.5, 0.06);
             shield.lineTo(0.86, 0.2);
             shield.quadTo(0.86, 0.76, 0.5, 0.94);
             shield.quadTo(0.14, 0.76, 0.14, 0.2);
             shield.closeSubpath();
             d.p.drawPath(shield);
             d.rect(0.38, 0.46, 0.24, 0.2, 0.03);
             d.arc(0.5, 0.44, 0.08, 0, 180);
         }},
        {"network",
         [](Pen& d) {
             d.circle(0.5, 0.5, 0.42);
             d.p.drawEllipse(QPointF(0.5, 0.5), 0.18, 0.42);
             d.line(0.08, 0.5, 0.92, 0.5);
             // These arcs belong to large circles centred near the bottom and top, of which only
             // 60 degrees are drawn: one crests at y 0.4, the other dips to 0.6, on either side of
             // the middle line.
             d.arc(0.5, 0.9, 0.5, 60, 60);
             d.arc(0.5, 0.1, 0.5, 240, 60);
         }},
        {"pause.fill",
         [](Pen& d) {
             QPainterPath bars;
             bars.addRoundedRect(QRectF(0.24, 0.14, 0.16, 0.72), 0.04, 0.04);
             bars.addRoundedRect(QRectF(0.6, 0.14, 0.16, 0.72), 0.04, 0.04);
             d.fill(bars);
         }},
        {"pencil",
         [](Pen& d) {
             d.polyline(
                 {{0.2, 0.8}, {0.24, 0.62}, {0.7, 0.16}, {0.84, 0.3}, {0.38, 0.76}, {0.2, 0.8}});
             d.line(0.6, 0.26, 0.74, 0.4);
         }},
        {"personalhotspot",
         [](Pen& d) {
             d.circle(0.36, 0.5, 0.14);
             d.circle(0.64, 0.5, 0.14);
             d.arc(0.36, 0.5, 0.3, 100, 160);
             d.arc(0.64, 0.5, 0.3, -80, 160);
         }},
        {"play.fill",
         [](Pen& d) {
             QPainterPath t;
             t.moveTo(0.26, 0.12);
             t.lineTo(0.86, 0.5);
             t.lineTo(0.26, 0.88);
             t.closeSubpath();
             d.fill(t);
         }},
        {"power",
         [](Pen& d) {
             // From 125 degrees through 290 to 55, which leaves 70 degrees open around the top for
             // the vertical line.
             d.arc(0.5, 0.54, 0.36, 125, 290);
             d.line(0.5, 0.08, 0.5, 0.5);
         }},
        {"qrcode",
         [](Pen& d) {
             // The three framed squares leave the lower right corner free for the loose cells.
             for (QPointF corner : {QPointF(0.1, 0.1), QPointF(0.6, 0.1), QPointF(0.1, 0.6)}) {
                 d.rect(corner.x(), corner.y(), 0.3, 0.3, 0.02);
                 QPainterPath eye;
                 eye.addRect(QRectF(corner.x() + 0.1, corner.y() + 0.1, 0.1, 0.1));
                 d.fill(eye);
             }
             QPainterPath bits;
             for (QPointF cell : {QPointF(0.6, 0.6), QPointF(0.8, 0.6), QPointF(0.7, 0.7),
                                  QPointF(0.6, 0.8), QPointF(0.8, 0.8)})
                 bits.addRect(QRectF(cell, QSizeF(0.1, 0.1)));
             d.fill(bits);
         }},
        {"questionmark.circle",
         [](Pen& d) {
             circled(d, false, [](Pen& i) {
                 // The hook ends at -70 degrees, close to (0.54, 0.5), so it nearly meets the stem
                 // that starts at y 0.51.
                 i.arc(0.5, 0.38, 0.13, 160, -230);
                 i.line(0.5, 0.51, 0.5, 0.6);
                 i.disc(0.5, 0.72, 0.045);
             });
         }},
        {"slider.horizontal.3",
         [](Pen& d) {
             const double knobs[] = {0.3, 0.66, 0.44};
             for (int i = 0; i < 3; ++i) {
                 const double y = 0.22 + 0.28 * i;
                 d.line(0.08, y, 0.92, y);
                 d.disc(knobs[i], y, 0.08);
             }
         }},
        {"sparkles",
         [](Pen& d) {
             // Each side uses the centre as its control point and so bends inwards, which gives
             // four sharp tips at distance `r`.
             auto star = [&](double cx, double cy, double r) {
                 QPainterPath s;
                 s.moveTo(cx, cy - r);
                 s.quadTo(cx, cy, cx + r, cy);
                 s.quadTo(cx, cy, cx, cy + r);
                 s.quadTo(cx, cy, cx - r, cy);
                 s.quadTo(cx, cy, cx, cy - r);
                 d.fill(s);
             };
             star(0.42, 0.56, 0.34);
             star(0.78, 0.22, 0.16);
             star(0.8, 0.8, 0.12);
         }},
        {"speedometer",
         [](Pen& d) {
             d.arc(0.5, 0.6, 0.4, -20, 220);
             d.line(0.5, 0.6, 0.7, 0.34);
             d.disc(0.5, 0.6, 0.06);
         }},
        {"square.and.arrow.down", [](Pen& d) { trayArrow(d, false); }},
        {"square.and.arrow.up", [](Pen& d) { trayArrow(d, true); }},
        {"tag",
         [](Pen& d) {
             d.polyline(
                 {{0.1, 0.14}, {0.5, 0.14}, {0.9, 0.54}, {0.54, 0.9}, {0.14, 0.5}, {0.1, 0.14}});
             d.circle(0.3, 0.34, 0.06);
         }},
        {"textformat.size",
         [](Pen& d) {
             d.text(QStringLiteral("A"), 0.34, 0.56, 0.78);
             // The smaller letter is centred lower, which brings the feet of both letters close to
             // one line.
             d.text(QStringLiteral("A"), 0.78, 0.66, 0.46);
         }},
        {"thermometer.high",
         [](Pen& d) {
             d.arc(0.5, 0.16, 0.09, 0, 180);
             d.line(0.41, 0.16, 0.41, 0.6);
             d.line(0.59, 0.16, 0.59, 0.6);
             // The bulb is open for 60 degrees at the top, where its ends meet the tube's walls at
             // x 0.41 and 0.59.
             d.arc(0.5, 0.74, 0.17, 60, -300);
             d.disc(0.5, 0.74, 0.09);
             d.line(0.5, 0.3, 0.5, 0.7);
             d.line(0.7, 0.2, 0.84, 0.2);
             d.line(0.7, 0.34, 0.84, 0.34);
         }},
        {"tortoise",
         [](Pen& d) {
             d.arc(0.44, 0.66, 0.32, 0, 180);
             d.line(0.1, 0.66, 0.8, 0.66);
             d.circle(0.84, 0.56, 0.08);
             d.line(0.24, 0.66, 0.22, 0.8);
             d.line(0.62, 0.66, 0.64, 0.8);
         }},
        {"trash",
         [](Pen& d) {
             d.line(0.14, 0.22, 0.86, 0.22);
             d.polyline({{0.38, 0.22}, {0.4, 0.1}, {0.6, 0.1}, {0.62, 0.22}});
             d.polyline({{0.22, 0.22}, {0.28, 0.9}, {0.72, 0.9}, {0.78, 0.22}});
             d.line(0.42, 0.38, 0.43, 0.74);
             d.line(0.58, 0.38, 0.57, 0.74);
         }},
        {"wifi", [](Pen& d) { wifiArcs(d, 3); }},
        {"wifi.exclamationmark",
         [](Pen& d) {
             d.p.save();
             // The shift moves the widest arc's right end from about 0.89 to 0.81 and makes room
             // for the mark at 0.9. The restore comes before the mark, which would otherwise move
             // along.
             d.p.translate(-0.08, 0);
             wifiArcs(d, 3);
             d.p.restore();
             d.line(0.9, 0.3, 0.9, 0.62);
             d.disc(0.9, 0.76, 0.045);
         }},
        {"wifi.slash",
         [](Pen& d) {
             wifiArcs(d, 3);
             d.line(0.14, 0.1, 0.86, 0.9);
         }},
        {"xmark", [](Pen& d) { xStroke(d, 0.22); }},
        {"xmark.circle", [](Pen& d) { circled(d, false, [](Pen& i) { xStroke(i, 0.34); }); }},
        {"xmark.circle.fill", [](Pen& d) { circled(d, true, [](Pen& i) { xStroke(i, 0.34); }); }},
    };
    return table;
}

// A dotted rounded square: something belongs here, no drawing says what.
void neutralMark(Pen& d) {
    // The pen stays dotted afterwards; this is fine as the last drawing on the layer, but a caller
    // that draws on would get dotted strokes.
    QPen pen = d.p.pen();
    pen.setStyle(Qt::DotLine);
    d.p.setPen(pen);
    d.rect(0.16, 0.16, 0.68, 0.68, 0.14);
}

// The widths are fractions of the symbol's side: regular on a side of 20 gives a stroke of 1.5.
double strokeWidth(FontWeight weight) {
    switch (weight) {
        case FontWeight::regular:
            return 0.075;
        case FontWeight::medium:
            return 0.085;
        case FontWeight::semibold:
            return 0.1;
        case FontWeight::bold:
            return 0.115;
    }
    // Reached only by a value outside the named weights, which is then drawn as regular.
    return 0.075;
}

}  // namespace

std::span<const std::string_view> symbolNames() {
    // Static because the returned span only points into this vector; a local one would be gone
    // when the caller reads it.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> result;
        for (const auto& [name, drawing] : drawings()) result.push_back(name);
        return result;
    }();
    return names;
}

// When this is false, paintSymbol() still draws, but shows the dotted square.
bool hasSymbol(std::string_view name) {
    return drawings().contains(name);
}

void paintSymbol(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color,
                 FontWeight weight) {
    // The shorter side decides, so the symbol is never stretched: a 30 by 20 box gets a square of
    // 20, set in 5 from the left and right.
    const double side = std::min(box.width(), box.height());
    // The symbol is drawn into its own layer so that cut-outs clear only the symbol.
    const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    // The determinant is the factor by which the transform enlarges areas, so its root is the
    // factor for lengths; abs() covers mirrored painters. Doubling both axes gives 4 and thus 2,
    // and a side of 16 gets a layer of 32 pixels. Shrinking transforms count as 1.
    const double scale =
        std::max(1.0, std::sqrt(std::abs(painter.deviceTransform().determinant())));
    // Rounded up so that detail isn't lost, and at least 1 because an empty box would otherwise
    // give a null image that can't be painted on.
    const int pixels = std::max(1, static_cast<int>(std::ceil(side * scale)));
    QImage layer(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        // The inner block ends this painter before the layer is drawn below; an image shouldn't be
        // read while a painter is still active on it.
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        // Maps the unit square to the whole layer. Pen widths scale too, which is why they are
        // given as fractions.
        p.scale(pixels, pixels);
        QPen pen(color, strokeWidth(weight));
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        Pen d{p, color};
        const auto found = drawings().find(name);
        if (found != drawings().end())
            found->second(d);
        else
            neutralMark(d);
    }
    painter.save();
    // The layer's whole pixels seldom match the target exactly, for instance 17 pixels for a side
    // of 16.5, so it is resampled smoothly. The save and restore keep this hint from leaking to
    // the caller.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(square, layer);
    painter.restore();
}

}  // namespace duvela::ui
