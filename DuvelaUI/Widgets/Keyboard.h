// The keyboard in every view and window: the focus shown, the focus kept, and one Escape for one
// thing.
//
// Shown: a part that holds the focus paints a ring in the warm accent, but only while the person
// works from the keyboard. A key pressed brings the ring, a click or a touch takes it away again,
// so to the mouse every control looks as it always did.
//
// Kept: a view built anew from its model (a switch flipped, a question asked, a list unfolded)
// gives the focus back to the same part, found by its identity (its object name, else its kind
// and accessible name), and where that part is gone, to the part now in its place in the Tab
// order. Without this the focus would fall to whatever follows the old part in the window, often
// the window itself, and the next Tab would start again at the top.
//
// One Escape: an Escape that closed a pop-up list, a menu or a popover has done its work. The
// toolkit closes some of them while it asks who wants the key and then hands the same key on to
// the window beneath, where it would also go back a pane or close the panel; that hand-on is
// dropped. So is that of a Return that picked from a pop-up list, which would open the list again
// at its button.
#pragma once

#include <QByteArray>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

class QPainter;
class QWidget;

namespace duvela::ui {

// Follows the keyboard for all of the application: whether the person works from the keyboard or
// with the pointer, and the Escape that closed a pop-up. The views that take keys (the panel, its
// panes, the pop-up menu) ask for it as they are made, and the first ring painted does; asking
// again does nothing.
void watchKeyboard();

// Whether `part` holds the focus and the person works from the keyboard.
bool showsKeyboardFocus(const QWidget* part);

// The ring, while `part` shows its keyboard focus: around `outline` (in `part`'s coordinates,
// corners of `radius`), drawn just inside it so that it needs no room around the part. A dark
// hairline inside the accent keeps the ring apart from a face of the accent's own colour.
void paintFocusRing(QPainter& painter, const QWidget* part, const QRectF& outline, double radius);

// The ring around a part that has no face of its own to draw it on (a text button, a link, a
// question), laid over the part's surroundings a little outside it, corners of `radius`.
void ringOutside(QWidget* part, double radius);

// The style sheet rule that rings a toolkit button of `selector` while it has the focus, for the
// small icon buttons that take the focus only from the Tab key.
QString focusRingRule(const QString& selector, int radius);

// The parts of `view` where Tab stops, in the order Tab visits them.
std::vector<QWidget*> tabStops(const QWidget* view);

// Tab visits the parts of `views` in their order, each view's own parts in theirs, right after
// the last part before `place`; with nothing before it (or no `place`) the views open the round
// and the window's other parts follow them. A widget put into a window goes to the end of its
// Tab order; a view built anew, or a section of one, takes the place of what it replaces.
void orderTabStops(const QWidget* place, const std::vector<QWidget*>& views);

// Gives the focus to the window's default control (its default button, else its first Tab stop),
// unless the person has put it on another part since the window opened (`opening`: it opens or
// comes forward now). Called again as the window's content changes, it follows the default: the
// keys stay where Return acts until the person moves them.
void focusDefaultControl(QWidget* window, bool opening = false);

// The part of a view that held the focus before the view is built anew.
class KeptFocus {
  public:
    KeptFocus() = default;
    // Nothing is kept when the focus is outside `view` (or `view` is null).
    explicit KeptFocus(const QWidget* view);
    bool kept() const { return identity_.has_value(); }
    // The same part of `rebuilt`, else the part in its place, takes the focus; returns that part,
    // or null when `rebuilt` has no Tab stop.
    QWidget* giveTo(QWidget* rebuilt) const;

  private:
    struct Identity {
        QByteArray kind;
        QString object;
        QString name;
        friend bool operator==(const Identity&, const Identity&) = default;
    };
    static Identity identityOf(const QWidget* part);
    std::optional<Identity> identity_;
    // Among the Tab stops of the same identity, and of the same kind and object name.
    int sameIdentity_ = 0;
    int sameObject_ = 0;
    int sameObjectCount_ = 0;
    int place_ = 0;
};

}  // namespace duvela::ui
