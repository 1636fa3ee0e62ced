// The measures of the drawn pieces, each derived from one or two widths. The painters draw from
// these values, so the proportions are tested here without pixels. Lengths are logical pixels;
// rectangles are relative to the piece's own top-left corner.
#pragma once

#include "DuvelaBase/Geometry.h"

namespace duvela {

struct MiniDesktopGeometry {
    PointRect window;
    double windowRadius = 0;
    static MiniDesktopGeometry of(double width, double height);
};

struct MacIllustrationGeometry {
    double width = 0, height = 0;  // the whole picture: the base is wider than the screen
    PointRect screen;
    double bezelTopRadius = 0;
    double bezelBottomRadius = 3;
    PointRect display;
    double displayRadius = 0;
    PointRect base;
    double baseBottomRadius = 0;
    static MacIllustrationGeometry of(double width);
};

struct PhoneIllustrationGeometry {
    double width = 0, height = 0;
    double bodyRadius = 0;
    double screenInset = 0;
    PointRect screen;
    double screenRadius = 0;
    static PhoneIllustrationGeometry of(double width);
};

// A row aligned at the bottom: the Mac, a seam, the phone.
struct PairRowGeometry {
    double width = 0, height = 0;
    PointRect mac, seam, phone;
    // The Mac-and-iPhone illustration: gap 14, the seam standing 8 above the bottom line.
    static PairRowGeometry illustration(double macWidth, double phoneWidth);
    // The hero picture: gap 12, the seam 6 above the bottom line, optionally mirrored.
    static PairRowGeometry hero(double macWidth, double phoneWidth, bool phoneOnLeft);
    static double heroSeamHeight(double phoneWidth) { return phoneWidth * 2.06 - 12; }
};

struct WordmarkGeometry {
    double barWidth = 3, barHeight = 0, gap = 10, tracking = 0;
    static WordmarkGeometry of(double size) { return {3, 1.1 * size, 10, -0.04 * size}; }
};

}  // namespace duvela
