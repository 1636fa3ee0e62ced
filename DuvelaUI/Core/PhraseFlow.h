// The flow layout of the phrases of one line, and the stack of lines of a whole phrase text.
// Rows break only between phrases; a phrase wider than the space is measured again at that width
// (it then wraps inside itself) and ends its row. Measuring is the caller's: the widget passes its
// font metrics, tests pass a fake. Nothing is kept between passes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace duvela {

struct PhraseSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const PhraseSize&, const PhraseSize&) = default;
};

// The size of child `index` for a proposed width; none asks for its ideal (one-line) size.
using PhraseMeasure = std::function<PhraseSize(std::size_t index, std::optional<double> width)>;

struct PhraseFlow {
    struct Item {
        std::size_t index = 0;
        double width = 0;
        double height = 0;
        friend bool operator==(const Item&, const Item&) = default;
    };
    struct Row {
        std::vector<Item> items;
        double width = 0;
        double height = 0;
    };
    struct Placement {
        std::size_t index = 0;
        double x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Placement&, const Placement&) = default;
    };

    double spacing = 5;
    bool center = false;

    // A phrase may overshoot the width by this much and still stay on the row.
    static constexpr double tolerance = 0.5;

    // Width none means unlimited: every child on one row.
    static std::vector<Row> rows(std::size_t count, std::optional<double> width,
                                 const PhraseMeasure& measure);
    PhraseSize size(std::size_t count, std::optional<double> proposedWidth,
                    const PhraseMeasure& measure) const;
    std::vector<Placement> place(std::size_t count, double x0, double y0, double boundsWidth,
                                 const PhraseMeasure& measure) const;
};

// A whole phrase text: its lines stacked with `lineSpacing` between them, each line a flow with
// the same spacing between rows, all lines and rows centred when `centred`.
struct PhraseTextLayout {
    struct Placement {
        std::size_t line = 0;
        std::size_t index = 0;
        double x = 0, y = 0, width = 0, height = 0;
    };
    // Child `index` of line `line` at a proposed width.
    using Measure =
        std::function<PhraseSize(std::size_t line, std::size_t index, std::optional<double>)>;

    // The number of phrases on each line.
    std::vector<std::size_t> phraseCounts;
    double lineSpacing = 5;
    bool centred = false;

    PhraseSize size(std::optional<double> width, const Measure& measure) const;
    // Placements inside a box of the given width whose top-left is the origin.
    std::vector<Placement> place(double width, const Measure& measure) const;
};

}  // namespace duvela
